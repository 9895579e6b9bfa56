// cdrecord.exe: the recorders of the machine description. A virtual recorder is served here; a real drive
// (X.Device) through wodim with its device node.
#include "adapter.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

using adapter::error;
using adapter::line;
using adapter::out;
using qor::recorder::Recorder;

namespace {

constexpr const char* kTool = "cdrecord";

// The default code 2 serves errors in the command line and the device address; callers pass 1 when
// the medium or the write itself fails.
int fail(const std::string& text, int code = 2) {
    error(kTool, text);
    return code;
}

// The result of parse(). The fields drive the virtual recorder, while raw keeps each argument in
// its given order for real() and for the mode word in write().
struct Args {
    std::string action; // scanbus prcap checkdrive write blank eject load
    std::string dev, blankMode, image;
    bool haveDev = false, dummy = false, eject = false, nofix = false, pad = false, verbose = false;
    int gracetime = 0;
    std::vector<std::string> raw; // as given, for wodim
};

// Flags accepted without a value. Only -dummy, -nofix, -pad and -v set a field in parse(); the
// others are accepted so that a command line using them is not refused, and they remain in raw.
const char* const kFlags[] = {"-v",     "-dummy",  "-force", "-clone",  "-pad",   "-nofix", "-overburn",
                              "-swab",  "-ignsize", "-immed", "-sao",    "-tao",   "-raw96r", "-raw16",
                              "-raw96p"};
// Options recognised by their prefix. Only the value of gracetime= is read here; the others reach
// a real drive through raw.
const char* const kValues[] = {"fs=", "driveropts=", "speed=", "pregap=", "gracetime="};

bool starts(const std::string& s, const char* p) {
    return s.compare(0, strlen(p), p) == 0;
}

// Sorts the arguments into a and checks their combination once all of them are seen. On false, why
// holds the text for the error line; the returns use the comma operator to set it and yield false
// in one statement.
bool parse(int argc, char** argv, Args& a, std::string& why) {
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        a.raw.push_back(s);
        // Not an action of its own yet: beside a write or a blank it means "open the tray
        // afterwards", and it becomes the action only when no other was given.
        if (s == "-eject") {
            a.eject = true;
            continue;
        }
        if (s == "-scanbus" || s == "-prcap" || s == "-checkdrive" || s == "-load") {
            if (!a.action.empty()) return why = "Bad option '" + s + "'.", false;
            a.action = s.substr(1);
            continue;
        }
        if (starts(s, "-blank=")) {
            a.blankMode = s.substr(7);
            static const char* modes[] = {"all", "unclose", "session", "fast", "disc", "minimal", "track"};
            if (std::none_of(std::begin(modes), std::end(modes), [&](const char* m) { return a.blankMode == m; }))
                return why = "Bad blanking type '" + a.blankMode + "'.", false;
            // A second -blank= or a mix with actions such as -prcap stops here. An image named
            // earlier passes this test, but the action then changes to "blank" and the check after
            // the loop refuses the leftover image.
            if (!a.action.empty() && a.action != "write") return why = "Bad option '" + s + "'.", false;
            a.action = "blank";
            continue;
        }
        if (starts(s, "dev=")) {
            a.dev = s.substr(4);
            a.haveDev = true;
            continue;
        }
        if (std::find_if(std::begin(kFlags), std::end(kFlags), [&](const char* f) { return s == f; }) !=
            std::end(kFlags)) {
            if (s == "-dummy") a.dummy = true;
            if (s == "-nofix") a.nofix = true;
            if (s == "-pad") a.pad = true;
            if (s == "-v") a.verbose = true;
            continue;
        }
        const char* value = nullptr;
        for (const char* v : kValues)
            if (starts(s, v)) value = v;
        if (value) {
            // The offset 10 is the length of "gracetime=". Text that is not a number gives 0, and
            // write() also treats negative values as 0.
            if (starts(s, "gracetime=")) a.gracetime = atoi(s.c_str() + 10);
            continue;
        }
        if (starts(s, "cuefile=")) return why = "Cue sheets are not supported by this recorder.", false;
        if (!s.empty() && s[0] == '-') return why = "Bad option '" + s + "'.", false;
        // What is neither an option nor a known value is the image, and there can be only one.
        if (!a.image.empty()) return why = "Bad argument '" + s + "'.", false;
        if (!adapter::to_host(s, a.image)) return why = "No such file or directory. Cannot open '" + s + "'.", false;
        if (a.action.empty()) a.action = "write";
    }
    // Decided after the loop, so -eject may stand before or after the other arguments.
    if (a.action.empty() && a.eject) a.action = "eject";
    // Both sides must agree: a write needs an image, and no other action may have one. With
    // -checkdrive and an image, for example, the left side is false and the right side true, so
    // the call is refused.
    if ((a.action == "write") != !a.image.empty()) return why = "Bad argument list.", false;
    if (a.action.empty()) return why = "No operation given.", false;
    if (a.action != "scanbus" && !a.haveDev) return why = "No target given.", false;
    return true;
}

// Cuts or pads the text to exactly n bytes inside quotes, which keeps the columns of scanbus()
// aligned: "ABC" with n = 8 gives 'ABC     '.
std::string quote_field(const std::string& s, size_t n) {
    std::string f = s.substr(0, n);
    f.resize(n, ' ');
    return "'" + f + "'";
}

int scanbus() {
    auto recs = qor::recorder::recorders();
    std::map<int, std::map<int, Recorder>> buses;
    // The nested maps sort by bus and target. Two recorders with the same bus and target share one
    // entry, and the later one replaces the earlier.
    for (auto& r : recs) buses[r.bus][r.target] = r;
    line("Using libscg version 'virtual'.");
    for (auto& [bus, targets] : buses) {
        line("scsibus" + std::to_string(bus) + ":");
        // All eight targets of a bus are listed, and the free ones show "*". A bus without a
        // recorder has no map entry and is not printed.
        for (int t = 0; t < 8; ++t) {
            char addr[64];
            // The number before the bracket is bus * 100 + target, so target 3 on bus 1 is shown
            // as "1,3,0" and "103)".
            snprintf(addr, sizeof addr, "\t%d,%d,0\t%3d) ", bus, t, bus * 100 + t);
            auto it = targets.find(t);
            if (it == targets.end()) {
                line(std::string(addr) + "*");
                continue;
            }
            const Recorder& r = it->second;
            line(std::string(addr) + quote_field(r.vendor, 8) + " " + quote_field(r.product, 16) + " " +
                 quote_field(r.revision, 4) + " Removable CD-ROM");
        }
    }
    return 0;
}

bool has(const Recorder& r, const char* kind) {
    return std::find(r.writes.begin(), r.writes.end(), kind) != r.writes.end();
}

int prcap(const Recorder& r) {
    line("Device type    : Removable CD-ROM");
    line("Vendor_info    : '" + r.vendor + "'");
    line("Identification : '" + r.product + "'");
    line("Revision       : '" + r.revision + "'");
    line("");
    line("Drive capabilities, per MMC-3 page 2A:");
    line("");
    // Reading is reported for all four kinds; only the write lines depend on the recorder, through
    // an exact match in its writes list.
    for (const char* k : {"CD-R", "CD-RW", "DVD-R", "DVD-RAM"}) {
        line(std::string("  Does read ") + k + " media");
        line(std::string("  Does ") + (has(r, k) ? "" : "not ") + "write " + k + " media");
    }
    line(std::string("  Does ") + (r.test_write ? "" : "not ") + "support test writing");
    line("");
    line(std::string("  Does ") + (r.burnfree ? "" : "not ") + "support Buffer-Underrun-Free recording");
    line(std::string("  Does ") + (r.eject ? "" : "not ") + "support ejection of CD via START/STOP command");
    return 0;
}

int checkdrive(const Recorder& r) {
    line("Device type    : Removable CD-ROM");
    line("Vendor_info    : '" + r.vendor + "'");
    line("Identification : '" + r.product + "'");
    line("Revision       : '" + r.revision + "'");
    line("Driver flags   : " + r.driver_flags);
    line("Supported modes: " + r.modes);
    return 0;
}

// Changes only the tray flag of the stored medium and returns whether the update succeeded. It
// serves -eject and -load as well as the eject after a write or a blank.
bool set_tray(const Recorder& r, bool open) {
    DWORD err = 0;
    return qor::recorder::update_medium(
        r.letter,
        [&](qor::recorder::Medium& m) {
            m.tray_open = open;
            return true;
        },
        &err);
}

int blank(const Recorder& r, const Args& a) {
    qor::recorder::Medium m;
    // An unreadable medium record, an empty kind and an open tray are all reported as a missing
    // disk.
    if (!qor::recorder::read_medium(r.letter, m) || m.kind.empty() || m.tray_open)
        return fail("No disk / Wrong disk!", 1);
    if (!qor::recorder::kind_erasable(m.kind)) {
        error(kTool, "Cannot blank disk, aborting.");
        error(kTool, "Some drives do not support all blank types.");
        error(kTool, "Try again with cdrecord -blank=all.");
        return 1;
    }
    line("Blanking " + a.blankMode);
    if (!a.dummy) {
        DWORD err = 0;
        qor::recorder::update_medium(
            r.letter,
            [&](qor::recorder::Medium& x) {
                // Status, written count and image file are reset together, so that the record and
                // the data agree. Opening with "w" cuts the image to zero length. The blanking
                // type is only printed: "fast" and "all" both empty the whole medium.
                x.status = "blank";
                x.written = 0;
                if (FILE* f = fopen(x.image.c_str(), "w")) fclose(f);
                return true;
            },
            &err);
    }
    line("Blanking time:   1.000s");
    if (a.eject) set_tray(r, true);
    return 0;
}

int write(const Recorder& r, const Args& a) {
    qor::recorder::Medium m;
    qor::recorder::read_medium(r.letter, m);
    if (a.dummy && m.kind == "DVD+RW") return fail("DVD+RW has no -dummy mode.", 1);
    // The mode is just a word in the start line; it is not part of the WriteJob, so all modes
    // write the same data.
    const char* mode = "SAO";
    for (const auto& s : a.raw)
        if (s == "-tao") mode = "TAO";
        else if (s == "-raw96r" || s == "-raw16" || s == "-raw96p") mode = "RAW";
    adapter::WriteJob job;
    job.rec = r;
    job.image = a.image;
    // The pad is counted in bytes: 30 * 1024 = 30720, which is 15 sectors of 2048 bytes.
    job.pad = a.pad ? 30 * 1024 : 0;
    job.dummy = a.dummy;
    job.fixate = !a.nofix;
    bool started = false;
    // Prints the start lines once, at the first progress call. They therefore come after the
    // capacity warning, and do not appear when the write ends before any progress is reported.
    auto begin = [&] {
        if (started) return;
        started = true;
        line(std::string("Starting to write CD/DVD at speed 4.0 in ") + (a.dummy ? "dummy" : "real") + " " + mode +
             " mode for single session.");
        int n = a.gracetime > 0 ? a.gracetime : 0;
        char buf[96];
        snprintf(buf, sizeof buf, "Last chance to quit, starting %s write in %4d seconds.", a.dummy ? "dummy" : "real", n);
        out(buf);
        // Each step goes back 13 characters, the length of "%4d seconds." for numbers up to 9999,
        // and overwrites the count. With gracetime=3 the line shows 3, then 2, 1 and 0; the steps
        // are printed without a pause.
        for (int s = n - 1; s >= 0; --s) {
            snprintf(buf, sizeof buf, "\b\b\b\b\b\b\b\b\b\b\b\b\b%4d seconds.", s);
            out(buf);
        }
        out("\n");
        line("Performing OPC...");
        line("Starting new track at sector: 0");
    };
    job.too_large = [&] { error(kTool, "WARNING: Data may not fit on current disk."); };
    job.progress = [&](uint64_t done, uint64_t total) {
        begin();
        char buf[128];
        // The leading carriage return lets each report overwrite the last one. No line end is
        // written, so the success path below has to add it before its next line.
        snprintf(buf, sizeof buf, "\rTrack 01: %4llu of %4llu MB written (fifo 100%%) [buf 100%%]   4.0x.",
                 (unsigned long long)done, (unsigned long long)total);
        out(buf);
    };
    switch (adapter::write_medium(job)) {
    case adapter::WriteResult::NoMedium:
        return fail("No disk / Wrong disk!", 1);
    case adapter::WriteResult::NotWritable:
    case adapter::WriteResult::NotBlank:
        return fail("Cannot open new session.", 1);
    case adapter::WriteResult::ReadError:
        return fail("Input/output error. read error on input file", 1);
    case adapter::WriteResult::WriteError:
        out("\r\n\r"); // ends the progress line whatever ends lines for the reader
        return fail("A write error occured.", 1);
    case adapter::WriteResult::Done:
        break;
    }
    out("\n");
    line("Track 01: Total bytes read/written: done.");
    if (!a.nofix) line("Fixating...");
    // Reached only after a complete write; the error cases return earlier and leave the tray as it
    // is.
    if (a.eject) set_tray(r, true);
    return 0;
}

// A real drive: wodim with the device node, its lines under this tool's name.
int real(const Recorder& r, const Args& a) {
    // Rebuilds the command line from raw: dev= gets the device node in place of the bus address,
    // and the image gets its host path.
    std::vector<std::string> argv = {"/usr/bin/wodim"};
    for (const auto& s : a.raw) {
        if (starts(s, "dev=")) {
            argv.push_back("dev=" + r.device);
        } else if (!s.empty() && s[0] == '/') {
            // parse() accepts an argument with a leading slash only as the image, so a.image is
            // the translation of this very argument.
            argv.push_back(a.image);
        } else {
            argv.push_back(s);
        }
    }
    const std::string prefix = adapter::self_prefix() + kTool + ": ";
    // The child inherits this setting, which keeps wodim's messages untranslated.
    setenv("LC_ALL", "C", 1);
    return adapter::run_child(argv, [&](const std::string& l) {
        // The 7 characters of "wodim: " give way to this tool's prefix. The relayed line still has
        // its own end byte, so out() is used and not line().
        out(starts(l, "wodim: ") ? prefix + l.substr(7) : l);
    });
}

} // namespace

int main(int argc, char** argv) {
    Args a;
    std::string why;
    if (!parse(argc, argv, a, why)) return fail(why);
    // Handled before the address is read, because it is the one action that parse() accepts
    // without dev=.
    if (a.action == "scanbus") return scanbus();
    int bus = -1, target = -1, lun = -1;
    Recorder r;
    // All three numbers must be present: "1,0,0" is looked up, while "1,0" is refused without a
    // lookup.
    if (sscanf(a.dev.c_str(), "%d,%d,%d", &bus, &target, &lun) != 3 || !qor::recorder::find(bus, target, lun, r))
        return fail("No such device '" + a.dev + "'.");
    // Has to come before the action tests: for a real drive every remaining action goes to wodim,
    // and the functions below work on the virtual medium only.
    if (!r.device.empty()) return real(r, a);
    if (a.action == "prcap") return prcap(r);
    if (a.action == "checkdrive") return checkdrive(r);
    if (a.action == "eject") return set_tray(r, true) ? 0 : 1;
    if (a.action == "load") return set_tray(r, false) ? 0 : 1;
    if (a.action == "blank") return blank(r, a);
    return write(r, a);
}
