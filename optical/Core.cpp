// ISO images, burning, blanking and the tray through the outside tools (mkisofs.exe, cdrecord.exe,
// cdburn.exe), and the parser of their output.
#include "OpticalInternal.h"
#include "QorFileSet.h"
#include "QorPub.h"
#include "QorPub2Module.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Builds command lines for the outside tools, runs them through one shared CCore object and turns
// their output lines into progress, messages and a success flag. A call first checks busy(), then
// Reset prepares the parser, Run launches the tool, and FlushOutput reads the lines by operation
// and parse state while it works. Reset has to come before Run, because the parser depends on the
// fields it sets. Image and burn calls wait and let Result judge the outcome, while tray and erase
// calls report just the launch. An erase, or a load without waiting, keeps the object busy until
// ProcessEnded.
const WCHAR* const g_charsets[37] = {
    u"cp10081", u"cp10079", u"cp10029", u"cp10007",    u"cp10006",    u"cp10000",   u"koi8-u",
    u"koi8-r",  u"cp1251",  u"cp1250",  u"cp874",      u"cp869",      u"cp866",     u"cp865",
    u"cp864",   u"cp863",   u"cp862",   u"cp861",      u"cp860",      u"cp857",     u"cp855",
    u"cp852",   u"cp850",   u"cp775",   u"cp737",      u"cp437",      u"iso8859-15", u"iso8859-14",
    u"iso8859-9", u"iso8859-8", u"iso8859-7", u"iso8859-6", u"iso8859-5", u"iso8859-4", u"iso8859-3",
    u"iso8859-2", u"iso8859-1"};
// Indexed by ERASEPARAMS::mode. QorEraseDisc turns a mode of 4 or more into 3, so "fast" has to
// stay the last entry.
const WCHAR* const g_blankModes[4] = {u"all", u"unclose", u"session", u"fast"};
// Indexed by BURNISOPARAMS::mode. The entries carry their own leading blank because they are
// appended straight to the command; a mode outside 0 to 5 adds no option.
const WCHAR* const g_writeModes[6] = {u" -sao", u" -tao", u" -tao pregap=0", u" -raw96r", u" -raw16", u" -raw96p"};

namespace {

bool starts(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Text of a tool line from a character position (1-based), empty when the line is shorter.
CString from_ansi_at(const char* text, size_t position) {
    size_t len = strlen(text);
    // The position counts from 1, so position 30 skips 29 characters, the length of "Inappropriate
    // audio coding in". Without this test the pointer below could pass the end of a short line.
    if (len < position) return CString();
    return CString(qor_from_ansi(text + position - 1).c_str());
}

CCore& core_instance() {
    static CCore* c = new CCore; // never destroyed: a tool may still be parsed at the library's end
    return *c;
}

// A recorder for the calls that act on the selected one: its index, or false (nothing is started).
bool selected_recorder(UINT& index) {
    index = Selection();
    // Callers index the device, capability and option arrays with this value, so it must lie below
    // both the scanned count and the array size.
    if (index >= Devices().m_count || index >= kMaxDevices) {
        SetLastError(ERROR_INVALID_DRIVE);
        return false;
    }
    return true;
}

CString address(UINT index) {
    const QOR_DEVICE& d = Devices().m_devices[index];
    CString a;
    a.Format(u"%d,%d,%d", d.bus, d.target, d.unit);
    return a;
}

CString tool(const WCHAR* name) {
    CString s;
    // The quotes keep a folder with blanks in one argument. Folder and name are joined without a
    // separator, so the host folder has to end in a backslash.
    s.Format(u"\"%s%s\"", Pub2HostFolder().GetString(), name);
    return s;
}

// A run that does not wait (erase, load) still parses: no other run may reset the state.
bool busy() {
    if (Core().m_background && !Core().m_ended) {
        SetLastError(ERROR_BUSY);
        return true;
    }
    return false;
}

BOOL simulate_key() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\BurnTestKey", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    DWORD type = 0, value = 0, size = sizeof value;
    LONG rc = RegQueryValueExW(key, u"IsSimulate", nullptr, &type, (LPBYTE)&value, &size);
    RegCloseKey(key);
    // The type is tested as well as the size: a string value "1" also takes four bytes, two UTF-16
    // units with its terminator, and would otherwise count as a nonzero number.
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
}

bool contains(const char* text, const char* word) {
    return strstr(text, word) != nullptr;
}

// A path-list line the list can carry: no control character, every character in the ANSI code page.
bool list_line_ok(const CString& line) {
    // The list holds one entry per line, so a line feed inside a name would split it into two
    // entries. Such a line is refused and not altered.
    for (int i = 0; i < line.GetLength(); ++i)
        if (line[i] < 0x20 || line[i] == 0x7F) return false;
    bool ok = true;
    qor_to_ansi(std::u16string_view(line.GetString(), (size_t)line.GetLength()), &ok);
    return ok;
}

// A list file created anew under a unique name in the temporary folder (never through an existing file
// or link).
HANDLE create_list(CString& path) {
    WCHAR temp[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns 0 on failure and the needed length when the buffer is too small; in
    // both cases the list goes to the root of drive C.
    CString folder = n > 0 && n < MAX_PATH ? CString(temp) : CString(u"c:\\");
    static std::atomic<UINT> counter{0};
    // CREATE_NEW fails when the name exists, and just that failure is tried again, at most 16
    // times. The counter keeps names apart within the process even when two calls see the same
    // tick count. Another error returns at once with the invalid handle.
    for (int attempt = 0; attempt < 16; ++attempt) {
        path.Format(u"%slist-%u-%u-%u.txt", folder.GetString(), GetCurrentProcessId(), GetTickCount(),
                    counter.fetch_add(1));
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return h;
    }
    return INVALID_HANDLE_VALUE;
}

} // namespace

CCore& Core() {
    return core_instance();
}

// Gives cdrecord the path form it takes: "D:\img\x.iso" becomes "/cygdrive/D/img/x.iso". Colons
// are dropped wherever they stand and the case of the letter is kept. Reset uses the same form to
// measure the prefix of the tools' error lines.
CString CygdrivePath(const CString& path) {
    CString out = u"/cygdrive/";
    for (int i = 0; i < path.GetLength(); ++i) {
        WCHAR c = path[i];
        if (c == u':') continue;
        out += c == u'\\' ? u'/' : c;
    }
    return out;
}

// Unlike CygdrivePath this keeps the drive letter and colon; mkisofs gets its output and list
// paths this way.
CString SlashPath(const CString& path) {
    CString out = path;
    out.Replace(u'\\', u'/');
    return out;
}

// Quotes one argument by the usual Windows rules, where backslashes matter just before a quote. A
// run is held back until the next character is known: before a quote it is doubled plus one,
// before another character it stays as it is. An empty argument gives a pair of quotes and so
// keeps its place.
CString QuoteArg(const CString& arg) {
    CString out = u"\"";
    int slashes = 0;
    for (int i = 0; i < arg.GetLength(); ++i) {
        WCHAR c = arg[i];
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        for (int k = 0; k < (c == u'"' ? 2 * slashes + 1 : slashes); ++k) out += u'\\';
        slashes = 0;
        out += c;
    }
    for (int k = 0; k < 2 * slashes; ++k) out += u'\\';
    out += u'"';
    return out;
}

CCore::CCore() = default;

CCore::~CCore() {
    Stop();
}

// Operation numbers choose the parser branch: 3 is cdburn, 4 a cdrecord burn, 6 mkisofs; 0 and 1,
// tray and erase, get the error lines alone. The MiB totals are not touched here, so QorBurnImage
// sets them itself.
void CCore::Reset(int operation, ICdNotify* notify) {
    m_operation = operation;
    // Success is assumed until an error line clears it. QorBurnImage2 turns this round after the
    // reset.
    m_succeeded = 1;
    m_parseState = 0;
    m_writing = 0;
    m_notify = notify;
    // Tool lines are bytes: the prefix is counted in bytes of the ANSI code page.
    CString cyg = CygdrivePath(Pub2HostFolder());
    m_prefixLength = (UINT)qor_to_ansi(std::u16string_view(cyg.GetString(), (size_t)cyg.GetLength())).size();
    m_trackSizes.clear();
    m_trackIndex = 0;
    m_exitCode = 0;
    m_ended = false;
    m_killed = false;
    m_background = false;
}

void CCore::Send(UINT code, const CString& text) {
    if (m_notify) m_notify->Message(code, text);
}

void CCore::ProcessEnded() {
    // If there is no handle or the process does not end within ten seconds, the code stays
    // STILL_ACTIVE, which is not 0, so Result reports failure.
    DWORD code = STILL_ACTIVE;
    if (m_hProcess && WaitForSingleObject(m_hProcess, 10000) == WAIT_OBJECT_0) GetExitCodeProcess(m_hProcess, &code);
    m_exitCode = code;
    // Set after the exit code, because this flag makes busy() let the next run in, and that run's
    // Reset wipes the code.
    m_ended = true;
}

BOOL CCore::Run(CString commandLine, BOOL wait) {
    // Marked before the launch, so the flag already stands when output begins to arrive. A failed
    // launch has to take it back: m_ended would stay false and busy() would refuse every later
    // run.
    if (!wait) m_background = true;
    // Launch gets the buffer of this function's own copy, so changes made there do not reach the
    // caller's string.
    BOOL ok = Launch(commandLine.GetBuffer(), wait);
    if (!ok) m_background = false;
    return ok;
}

BOOL CCore::Result(BOOL launched) {
    // An exit code of 0 is not enough: the run also fails when an error line was parsed or the
    // user stopped or cancelled it.
    if (!launched || !m_succeeded || m_killed || !m_ended || m_exitCode != 0) return FALSE;
    return !m_notify || !m_notify->IsCancelled();
}

// Finds the first row whose prefix opens the line, sends its message and, for rows marked clears,
// fails the run. Rows without that mark are notes and leave the result alone. A line that matches
// no row is ignored.
void CCore::CdrecordError(const char* text) {
    struct Row {
        const char* prefix;
        const char16_t* message;
        UINT code;
        bool clears;
    };
    static const Row rows[] = {
        {"Cannot load media.", u"Unable to load drive media. Please insert a valid disc into the drive.", 0x100,
         true},
        {"Cannot blank", u"Couldn't erase disc using the selected method.", 0x100, true},
        {"Some drives do not", u"Some recorders does not support all erase modes.", 0x102, false},
        {"Try again", u"You can try the erase entire disc method.", 0x102, false},
        {"No disk ", u"Unable to load drive media. Please insert a valid disc into the drive.", 0x100, true},
        {"Inappropriate audio", nullptr, 0x100, true},
        {"Unsupported ", nullptr, 0x100, true},
        {"A write error", u"A write error occurred. Please see program log for more details.", 0x100, true},
        {"Cannot open new sess", u"Could not open a new session.", 0x100, true},
        {"WARNING:", u"The data may not fit on the current disc.", 0x101, false},
        {"Could not write Lead-in.", u"A write error occurred. Failed to write lead-in.", 0x100, true},
        {"Cannot init drive", u"Failed to initialize the recorder.", 0x100, true},
        {"DVD+RW has no -du", u"DVD+RW discs can not be written in simulation mode.", 0x100, true},
    };
    const size_t len = strlen(text);
    for (const Row& r : rows) {
        if (!starts(text, r.prefix)) continue;
        CString msg;
        // The first letter picks the rows that need special treatment, since I, U and W each begin
        // one prefix in the table. A new row starting with one of them would land in the wrong
        // branch.
        if (r.prefix[0] == 'I') {
            msg = u"Inappropriate audio coding in file:";
            msg += from_ansi_at(text, 30);
        } else if (r.prefix[0] == 'U') {
            // "Unsupported " is 12 characters long, so this looks at the next word. With "sector
            // size 2352 for" the message names 2352 bytes; if no number can be read it names 0.
            if (!starts(text + 12, "sector")) continue;
            int size = 0;
            if (sscanf(text + 12, "sector size %d for", &size) != 1) size = 0;
            msg.Format(u"Unsupported sector size of %d bytes.", size);
        } else if (r.prefix[0] == 'W') {
            // The length test keeps text + 9 inside the line. Other warnings are passed over
            // without a message.
            if (len < 10 || !starts(text + 9, "Data may not fit on cur")) continue;
            msg = r.message;
        } else {
            msg = r.message;
        }
        Send(r.code, msg);
        if (r.clears) m_succeeded = 0;
        return;
    }
}

void CCore::MkisofsError(const char* text) {
    if (starts(text, "No such file or directory.")) {
        CString msg = u"Unable to locate the file:";
        msg += from_ansi_at(text, 42);
        Send(0x100, msg);
        m_succeeded = 0;
    } else if (starts(text, "Directories too deep")) {
        char name[1024] = {};
        int depth = 0, max = 0;
        // The width 1023 leaves room for the terminator. Unless name, depth and limit are all
        // read, the three are emptied together so the message never mixes read and unread values.
        if (sscanf(text, "Directories too deep for '%1023[^']' (%d) max is %d.", name, &depth, &max) != 3) {
            name[0] = 0;
            depth = max = 0;
        }
        CString msg;
        msg.Format(u"The directory structure is too deep for '%s' (%d), maximum allowed depth is %d.",
                   qor_from_ansi(name).c_str(), depth, max);
        Send(0x100, msg);
        m_succeeded = 0;
    }
}

// Handles one piece of tool output. Operation 3 has its own short branch; for the rest, error
// lines are tested before the parse state, so an error is seen even in the middle of a countdown
// or a track. State 0 waits for a trigger, 1 counts down, 2 skips the track heading and 3 reads
// progress.
void CCore::FlushOutput(const char* line) {
    const size_t len = strlen(line);
    if (m_operation == 3) {
        // The number lies between two leading characters and the six of "% done". A line of 8 or
        // fewer has no room for it, and the length computed below would wrap round. For "  12.50%
        // done" the 13 characters leave 5, "12.50", reported as 12.
        if (len <= 8) return;
        if (len >= 6 && strcmp(line + len - 6, "% done") == 0) {
            std::string number(line + 2, len - 2 - 6);
            double percent = strtod(number.c_str(), nullptr);
            if (m_notify) m_notify->Progress((int)percent, 0);
        } else if (starts(line, "Finished Writing") || starts(line, "Synchronizing Cache: burn successful!")) {
            m_succeeded = 1;
        }
        return;
    }
    if (starts(line, "Cdrecord-ProDVD-Clone")) return;
    if (starts(line, "/cygdrive/") && len >= m_prefixLength) {
        // Steps over the tools' folder to reach "cdrecord: " or "mkisofs: ", then over that name,
        // 10 or 9 characters. The length test above keeps the pointer within the line.
        const char* rest = line + m_prefixLength;
        if (starts(rest, "cdrecord: ")) return CdrecordError(rest + 10);
        if (starts(rest, "mkisofs: ")) return MkisofsError(rest + 9);
    }
    switch (m_parseState) {
    case 1: {
        int count = 0;
        sscanf(line, "%4d seconds", &count);
        // A piece without a leading number also leaves the count at 0, so either the zero or the
        // first other text ends the countdown and starts the writing stage.
        if (count == 0) {
            m_parseState = 0;
            m_writing = 1;
            SetLineEnd('\n');
            if (m_notify) m_notify->SetWriting(TRUE);
        }
        return;
    }
    case 2:
        // Progress pieces are cut at the letter x, so updates arrive while the track is written
        // and need no line feed.
        SetLineEnd('x');
        m_parseState = 3;
        return;
    case 3: {
        // A line feed inside a cut line: the tool has left the track (an error), lines end at LF again.
        if (const char* lf = strchr(line, '\n')) {
            SetLineEnd('\n');
            m_parseState = 0;
            while (*lf == '\n') ++lf;
            // The text behind the line feed may be the error itself, so it is parsed again. The
            // state is already 0, which keeps this from recursing a second time.
            if (*lf) FlushOutput(lf);
            return;
        }
        const char* p = line;
        if (*p == '.') ++p;
        if (strlen(p) < 7) return; // a remainder: the rest of a cut line, a lone point
        // Steps over six characters, the track number and one separator to the written amount. In
        // ".Track 01:   12 of" the point goes first, then "Track ", "01" and ":", and the number
        // read is 12.
        p += 6;
        while (*p == ' ' || (*p >= '0' && *p <= '9')) ++p;
        if (!*p) return;
        ++p;
        char* end = nullptr;
        unsigned long long written = strtoull(p, &end, 10);
        if (end == p) return;
        // The total is 0 for an image under 1 MiB, and the test prevents a division by it. With
        // 325 of 650 MiB written this reports 50.
        if (m_totalMiB && m_notify)
            m_notify->Progress((int)((double)(m_doneMiB + written) / (double)m_totalMiB * 100.0), 0);
        UINT64 trackSize = m_trackIndex < m_trackSizes.size() ? m_trackSizes[m_trackIndex] : 0;
        // The track is finished when the amount equals its size, both in whole MiB. Past the last
        // known track the size is 0, which the first test keeps from matching.
        if (written != 0 && written == trackSize) {
            m_doneMiB += written;
            ++m_trackIndex;
            SetLineEnd('\n');
            m_parseState = 0;
        }
        return;
    }
    default:
        break;
    }
    if (m_operation == 4) {
        if (starts(line, "Starting to write CD/DVD")) {
            // The countdown is printed on one line, so pieces are cut at points until writing has
            // begun.
            if (!m_writing) SetLineEnd('.');
        } else if (starts(line, "Last chance")) {
            m_parseState = 1;
        } else if (starts(line, "Starting new track")) {
            SetLineEnd('.');
            m_parseState = 2;
        }
    } else if (m_operation == 6) {
        float percent = 0;
        char year[64];
        // Suppressed words are not counted, so 2 means that the percentage and the fourth word
        // after "finish" were both read. That word serves just to recognise the line.
        if (sscanf(line, "%f%% done, estimate finish %*s %*s %*s %63s", &percent, year) == 2) {
            if (m_notify) m_notify->Progress((int)percent, 0);
        } else if (starts(line, "Size of boot")) {
            const char* gt = strchr(line, '>');
            if (!gt || strlen(gt) < 3) return;
            // An error can follow on the same line as the boot size, where the test at the line's
            // start can't see it. This skips "> ", and the folder and "mkisofs: " are skipped
            // below.
            const char* at = gt + 2;
            if (starts(at, "/cygdrive/") && strlen(at) >= (size_t)m_prefixLength + 9)
                MkisofsError(at + m_prefixLength + 9);
        }
    }
}

BOOL QorCreateImage(CREATEISOPARAMS& p, ICdNotify* notify) {
    if (busy()) return FALSE;
    CCore& c = Core();
    c.Reset(6, notify);
    // The table has 37 entries; an index outside it becomes 36, iso8859-1, and is written back to
    // the caller's structure.
    if (p.charset < 0 || p.charset > 36) p.charset = 36;
    CString cmd = tool(u"mkisofs.exe");
    cmd += u" -V ";
    cmd += QuoteArg(p.label ? p.label : u"");
    cmd.AppendFormat(u" -iso-level %d -input-charset %s", p.isoLevel + 1, g_charsets[p.charset]);
    if (p.joliet) {
        cmd += u" -r -J";
        if (p.jolietLong) cmd += u" -joliet-long";
    } else if (p.rockRidge) {
        cmd += u" -r";
    }
    if (p.udf) cmd += u" -udf";
    if (p.omitVersion) cmd += u" -N";
    if (p.dvdVideo) cmd += u" -dvd-video";
    if (p.bootable)
        cmd += u" -iso-level 4 -b etfsboot.com -hide etfsboot.com -no-emul-boot -boot-load-size 8 -hide "
               u"boot.catalog";
    const CString output = p.output ? p.output : u"";
    if (p.printSize) {
        cmd += u" -print-size";
    } else {
        cmd += u" -gui -o ";
        cmd += QuoteArg(SlashPath(output));
    }

    CString list;
    HANDLE h = create_list(list);
    bool ok = h != INVALID_HANDLE_VALUE;
    // The boot entries go into the list ahead of the caller's files. After the first line that
    // fails, nothing more is written and the image is not started.
    if (ok && p.bootable) ok = WriteWpeList(h);
    if (ok && p.files)
        for (size_t i = 0; ok && i < p.files->GetCount(); ++i) {
            const CString& line = p.files->GetAt(i);
            ok = list_line_ok(line) && WriteListLine(h, line);
        }
    // Closed before the launch, as the open write handle could keep mkisofs from opening the list.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!ok) {
        if (h != INVALID_HANDLE_VALUE) DeleteFileW(list);
        c.Send(0x100, u"Failed to create list file.");
        return FALSE;
    }
    cmd += u" -graft-points -path-list ";
    cmd += QuoteArg(SlashPath(list));

    BOOL result = c.Result(c.Run(cmd, TRUE));
    // Even an exit code of 0 counts as failure when no image stands at the output path. After a
    // failed or cancelled run the next step removes what is there, so no partial image remains.
    if (result && !p.printSize && !QorIsFile(output)) result = FALSE;
    if (!result && !p.printSize) QorRemoveFile(output);
    DeleteFileW(list);
    return result;
}

BOOL QorBurnImage(BURNISOPARAMS& p, ICdNotify* notify, const WCHAR* imagePath) {
    if (busy()) return FALSE;
    UINT sel = 0;
    if (!selected_recorder(sel)) return FALSE;
    CCore& c = Core();
    c.Reset(4, notify);
    c.m_totalMiB = 0;
    c.m_doneMiB = 0;
    const CString image = imagePath ? imagePath : u"";
    UINT64 size = 0;
    if (!QorGetFileSize(image, size, 0) || size == 0) {
        CString msg;
        msg.Format(u"Failed to get size file %s.", image.GetString());
        c.Send(0x100, msg);
        return FALSE;
    }
    // Rounded down to whole MiB: 734003200 bytes give 700. The parser compares this number with
    // the amount cdrecord reports to find the end of the track.
    c.m_totalMiB = size / 1048576;
    c.m_trackSizes.push_back(c.m_totalMiB);

    const QOR_CAPABILITY& cap = Devices().m_caps[sel];
    const char* flags = Devices().m_options[sel].driverFlags;
    CString cmd = tool(u"cdrecord.exe");
    cmd.AppendFormat(u" -v dev=%s gracetime=%d", address(sel).GetString(), p.gracetime);
    if (p.clone) cmd += u" -clone";
    if (p.fifoSize != 4) cmd.AppendFormat(u" fs=%dm", p.fifoSize);
    if (p.eject) cmd += u" -eject";
    if (simulate_key()) cmd += u" -dummy";
    if (p.mode >= 0 && p.mode <= 5) cmd += g_writeModes[p.mode];
    CString opts;
    if (cap.features & kFeatureBurnfree) opts += p.burnfree ? u"burnfree," : u"noburnfree,";
    if (p.audiomaster && contains(flags, "AUDIOMASTER")) opts += u"audiomaster,";
    if (!p.forcespeed && contains(flags, "FORCESPEED")) opts += u"noforcespeed,";
    if (p.varirec && contains(flags, "VARIREC")) opts.AppendFormat(u"varirec=%d,", p.varirecValue);
    // Options are collected with a comma behind each, so the last one has to go. If none applies,
    // driveropts is left out altogether.
    opts.TrimRight(u',');
    if (!opts.IsEmpty()) cmd.AppendFormat(u" driveropts=%s", opts.GetString());
    if (p.pad) cmd += u" -pad";
    if (!p.fixate) cmd += u" -nofix";
    if (p.overburn) cmd += u" -overburn";
    if (p.swab && contains(flags, "SWABAUDIO")) cmd += u" -swab";
    if (p.ignsize) cmd += u" -ignsize";
    if (p.immed) cmd += u" -immed";
    if (p.speed != -1) cmd.AppendFormat(u" speed=%d", p.speed);
    cmd += u' ';
    // The length test keeps the pointer from starting before a very short name. A cue sheet in
    // either letter case is passed as cuefile=, directly before the quoted path.
    if (image.GetLength() >= 4 && _wcsicmp(image.GetString() + image.GetLength() - 4, u".cue") == 0)
        cmd += u"cuefile=";
    cmd += QuoteArg(CygdrivePath(image));

    BOOL result = c.Result(c.Run(cmd, TRUE));
    // An image under 1 MiB shows no progress lines worth a percent: its end is 100.
    if (result && c.m_totalMiB == 0 && notify) notify->Progress(100, 0);
    return result;
}

BOOL QorBurnImage2(ICdNotify* notify, const WCHAR* imagePath, WCHAR driveLetter) {
    if (busy()) return FALSE;
    CCore& c = Core();
    c.Reset(3, notify);
    // Has to follow Reset, which sets it to 1. For cdburn, success must be seen in a closing line
    // as well as in the exit code.
    c.m_succeeded = 0;
    CString cmd = tool(u"cdburn.exe");
    cmd.AppendFormat(u" %c: ", driveLetter);
    cmd += QuoteArg(imagePath ? imagePath : u"");
    return c.Result(c.Run(cmd, TRUE));
}

BOOL QorEraseDisc(ERASEPARAMS& p, ICdNotify* notify) {
    if (busy()) return FALSE;
    UINT sel = 0;
    if (!selected_recorder(sel)) return FALSE;
    CCore& c = Core();
    c.Reset(1, notify);
    if (p.mode >= 4) p.mode = 3;
    CString cmd = tool(u"cdrecord.exe");
    cmd.AppendFormat(u" -v -blank=%s dev=%s gracetime=%d", g_blankModes[p.mode], address(sel).GetString(),
                     p.gracetime);
    if (p.force) cmd += u" -force";
    if (p.eject) cmd += u" -eject";
    if (p.dummy && (Devices().m_caps[sel].features & kFeatureTestWrite)) cmd += u" -dummy";
    // Returns as soon as the tool is started, so the result tells nothing about the erase. The
    // notify pointer stays in use afterwards and must remain valid until the run ends.
    return c.Run(cmd, FALSE);
}

BOOL QorEjectDisc() {
    if (busy()) return FALSE;
    UINT sel = 0;
    if (!selected_recorder(sel) || !Devices().CanWrite(sel)) return FALSE;
    CCore& c = Core();
    c.Reset(0, nullptr);
    CString cmd = tool(u"cdrecord.exe");
    cmd.AppendFormat(u" -eject dev=%s", address(sel).GetString());
    return c.Run(cmd, TRUE);
}

BOOL QorLoadDisc(BOOL wait) {
    if (busy()) return FALSE;
    UINT sel = 0;
    if (!selected_recorder(sel)) return FALSE;
    CCore& c = Core();
    c.Reset(0, nullptr);
    CString cmd = tool(u"cdrecord.exe");
    cmd.AppendFormat(u" -load dev=%s", address(sel).GetString());
    return c.Run(cmd, wait);
}

BOOL QorStopImage() {
    CCore& c = Core();
    // Set before the kill, so Result fails even if the tool ends with code 0 in the meantime.
    c.m_killed = true;
    return c.Kill();
}
