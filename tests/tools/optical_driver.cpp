// optical_driver.exe: runs the optical exports of QorPub2.dll one after another, as the media builder
// would, and prints what each returns and what its sink gets (optical_driver.md).
#include "QorOptical.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string u8(const std::u16string& s) {
    return qor_to_utf8(s);
}
std::u16string w(const std::string& s) {
    return qor_from_utf8(s);
}

// Returns at once from every callback and asks for no cancel, so an operation runs to its own end.
// Progress leaves out its second argument and Finished prints nothing: the end shows in the result
// line that main prints after the export returns.
class PrintSink final : public ICdNotify {
public:
    int Message(UINT code, const WCHAR* text) override {
        printf("message 0x%03X %s\n", code, u8(text ? text : u"").c_str());
        return 0;
    }
    int Progress(int position, int) override {
        printf("progress %d\n", position);
        return 0;
    }
    void Finished(int) override {}
    BOOL IsCancelled() override { return FALSE; }
    void SetWriting(BOOL writing) override { printf("writing %d\n", writing); }
};

// A Windows path; one starting with '/' is a host path seen through Z:.
std::u16string win(const std::string& p) {
    // "/tmp/x.iso" becomes Z:\tmp\x.iso. Any other text, an empty one included, is only converted
    // to UTF-16.
    if (!p.empty() && p[0] == '/') {
        std::u16string s = u"Z:" + w(p);
        for (auto& c : s)
            if (c == u'/') c = u'\\';
        return s;
    }
    return w(p);
}

// Goes to stderr, so stdout holds nothing but results, and gives 2 for main to return as the exit
// code.
int usage() {
    fputs("usage: optical_driver.exe COMMAND [ARGS] [COMMAND [ARGS] ...]\n"
          "  pause MS | probe | count | name N | select N | info | ready | text LETTER | startstop\n"
          "  create OUT LABEL [boot] [joliet] [long] [udf] [rock] [omit] [print] [dvd] [charset=N] [level=N]\n"
          "         [file=PATH ...] ;\n"
          "  burn IMAGE [pad] [nofix] [eject] [burnfree] [mode=N] [speed=N] [grace=N] ;\n"
          "  burn2 IMAGE LETTER | erase [mode=N] [force] [eject] [dummy] ; | eject | load | loadnowait | stop\n",
          stderr);
    return 2;
}

} // namespace

// Runs the commands in the order given. An export that fails is only reported in its line and the
// next command still runs, so exit code 0 means that the words were understood, not that the
// operations worked. A word that is not understood ends the run with 2, after the commands before
// it have taken effect.
int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return usage();
    PrintSink sink;
    size_t i = 0;
    // Past the last argument this gives an empty string instead of failing: a missing number then
    // becomes 0 through atoi, and a missing path stays empty.
    auto next = [&]() -> std::string { return i < a.size() ? a[i++] : std::string(); };
    // Options up to the next ";" (or the end).
    auto options = [&]() {
        // Takes the ";" too but leaves it out of the result: "pad ; info" gives {pad} and leaves i
        // at info. Without the ";" info would be read as an option and end the run.
        std::vector<std::string> o;
        while (i < a.size() && a[i] != ";") o.push_back(a[i++]);
        if (i < a.size()) ++i;
        return o;
    };
    // Matches the key only at the start and with its "=", so "speed=8" under the key speed sets v
    // to 8. Without a match v keeps its value, which lets the callers chain several keys on one v.
    auto value = [](const std::string& o, const char* key, int& v) {
        std::string k = std::string(key) + "=";
        if (o.rfind(k, 0) != 0) return false;
        v = atoi(o.c_str() + k.size());
        return true;
    };
    while (i < a.size()) {
        std::string cmd = next();
        if (cmd == "pause") {
            qor_test_optical_pause((UINT)atoi(next().c_str()));
        } else if (cmd == "probe") {
            printf("probe %d\n", QorProbeRecorder(&sink));
        } else if (cmd == "count") {
            printf("count %u\n", QorGetDeviceCount());
        } else if (cmd == "name") {
            CString name, desc;
            BOOL ok = QorGetDiscName((UINT)atoi(next().c_str()), name, desc);
            printf("name %d %s | %s\n", ok, u8(name.GetString()).c_str(), u8(desc.GetString()).c_str());
        } else if (cmd == "select") {
            WCHAR l = 0;
            BOOL ok = QorSelectRecorder((UINT)atoi(next().c_str()), l);
            // l counts only after success; the '-' keeps its initial 0 from being printed as a NUL
            // byte.
            printf("select %d %c\n", ok, ok ? (char)l : '-');
        } else if (cmd == "info") {
            // Two calls, two results: ok belongs to the recorder and large to the disc, and the
            // line is printed whichever of them failed.
            BOOL ok = QorGetRecorderInfo(&sink);
            UINT64 cap = 0;
            int blank = 0, erasable = 0;
            BOOL large = QorGetDiscInfo(cap, blank, erasable);
            printf("info %d capacity=%llu blank=%d erasable=%d large=%d\n", ok, (unsigned long long)cap, blank,
                   erasable, large);
        } else if (cmd == "ready") {
            printf("ready %d\n", QorIsDiscReady());
        } else if (cmd == "text") {
            std::string l = next();
            CString name, state;
            QorGetDiscText(l.empty() ? u'?' : (WCHAR)l[0], name, state);
            printf("text %s | %s\n", u8(name.GetString()).c_str(), u8(state.GetString()).c_str());
        } else if (cmd == "startstop") {
            QorStartStopUnit();
            printf("startstop\n");
        } else if (cmd == "create") {
            // OUT is read before LABEL because each initializer is complete before the next one
            // starts.
            std::u16string out = win(next()), label = w(next());
            CAtlArray<CString> files;
            std::vector<std::u16string> keep;
            CREATEISOPARAMS p{};
            p.charset = 36;
            p.isoLevel = 1;
            for (const std::string& o : options()) {
                int v = 0;
                if (o == "boot") p.bootable = TRUE;
                else if (o == "joliet") p.joliet = TRUE;
                else if (o == "long") p.jolietLong = TRUE;
                else if (o == "udf") p.udf = TRUE;
                else if (o == "rock") p.rockRidge = TRUE;
                else if (o == "omit") p.omitVersion = TRUE;
                else if (o == "print") p.printSize = TRUE;
                else if (o == "dvd") p.dvdVideo = TRUE;
                else if (value(o, "charset", v)) p.charset = v;
                else if (value(o, "level", v)) p.isoLevel = v;
                else if (o.rfind("file=", 0) == 0) files.Add(CString(win(o.substr(5)).c_str()));
                else return usage();
            }
            // p holds bare pointers: label, out and files have to stay alive and unchanged until
            // QorCreateImage returns.
            p.label = label.c_str();
            p.output = out.c_str();
            p.files = &files;
            printf("create %d\n", QorCreateImage(p, &sink));
        } else if (cmd == "burn") {
            std::u16string image = win(next());
            BURNISOPARAMS b{};
            b.fixate = TRUE;
            b.speed = -1;
            b.fifoSize = 4;
            b.gracetime = 5;
            for (const std::string& o : options()) {
                int v = 0;
                if (o == "pad") b.pad = TRUE;
                else if (o == "nofix") b.fixate = FALSE;
                else if (o == "eject") b.eject = TRUE;
                else if (o == "burnfree") b.burnfree = TRUE;
                else if (value(o, "mode", v)) b.mode = v;
                else if (value(o, "speed", v)) b.speed = v;
                else if (value(o, "grace", v)) b.gracetime = v;
                else return usage();
            }
            printf("burn %d\n", QorBurnImage(b, &sink, image.c_str()));
        } else if (cmd == "burn2") {
            // No options here, so no ";" either: the word after the letter is the next command.
            std::u16string image = win(next());
            std::string l = next();
            printf("burn2 %d\n", QorBurnImage2(&sink, image.c_str(), l.empty() ? u'?' : (WCHAR)l[0]));
        } else if (cmd == "erase") {
            ERASEPARAMS e{0, 3, FALSE, FALSE, FALSE};
            for (const std::string& o : options()) {
                int v = 0;
                if (o == "force") e.force = TRUE;
                else if (o == "eject") e.eject = TRUE;
                else if (o == "dummy") e.dummy = TRUE;
                else if (value(o, "mode", v)) e.mode = (UINT)v;
                else return usage();
            }
            // ok guards the wait and the eject below; a refused erase goes straight on to the next
            // command.
            BOOL ok = QorEraseDisc(e, &sink);
            printf("erase %d\n", ok);
            // The erase does not wait: the driver waits for its end with a load that waits (refused with
            // ERROR_BUSY while the erase runs), and opens the tray again when the erase was to eject.
            while (ok && !QorLoadDisc(TRUE) && GetLastError() == ERROR_BUSY) Sleep(50);
            if (ok && e.eject) QorEjectDisc();
        } else if (cmd == "eject") {
            printf("eject %d\n", QorEjectDisc());
        } else if (cmd == "load") {
            printf("load %d\n", QorLoadDisc(TRUE));
        } else if (cmd == "loadnowait") {
            printf("loadnowait %d\n", QorLoadDisc(FALSE));
        } else if (cmd == "stop") {
            printf("stop %d\n", QorStopImage());
        } else {
            return usage();
        }
        // Pushes out each command's lines before the next one starts, so a reader on a pipe sees
        // them in time and a crash in a later export does not lose them.
        fflush(stdout);
    }
    return 0;
}
