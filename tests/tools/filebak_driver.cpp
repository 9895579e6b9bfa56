// filebak_driver: runs a file backup, restore, validation or listing through the exports of QorFile, for
// end-to-end tests. See kUsage.
#include "QorError.h"
#include "QorFile.h"
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <condition_variable>
#include <qorwin.h>
#include <string>
#include <vector>

namespace {

// Parses the command line into a command with its options, then either reads an archive directly
// through the find and info exports or fills a request structure and runs it as a work. A work
// reports through a callback object, and the calling thread blocks on that object until the work
// says it has finished. Only then are the outcome read, the work destroyed and temporary files
// deleted. Text arrives as UTF-8, is UTF-16 inside the library calls and is turned back into UTF-8
// for printing.
const char kUsage[] =
    "usage: filebak_driver.exe COMMAND [OPTIONS]\n"
    "\n"
    "Runs one work of the file-backup library QorFile.dll through its exports. Paths are Windows paths of\n"
    "the machine that TOLVAN_MACHINE describes; a path starting with '/' is a host path (seen through Z:).\n"
    "\n"
    "Commands:\n"
    "  backup    --folder DIR --name BASE (--list FILE | --select PATH ...)\n"
    "            [--type baseline|incremental|differential|1|2|3] [--level 0|1|2] [--volume BYTES]\n"
    "            [--comment TEXT] [--exclude-flags N] [--exclude-types EXT.EXT]\n"
    "            --select takes a file or a folder (end a folder with '\\'); it may be repeated.\n"
    "  restore   --folder DIR --volume MAIN.vyx (--list FILE | --all) [--dest DIR]\n"
    "            [--overwrite always|older|never]\n"
    "            --all restores every root of the backup.\n"
    "  validate  --folder DIR --volume MAIN.vyx\n"
    "  list      --archive PATH-OF-MAIN-VOLUME [--path FOLDER] [--recursive]\n"
    "            one line per entry: D or F, size, stored size, CRC-32 (hex), path\n"
    "  info      --archive PATH-OF-A-VOLUME | --folder DIR --name BASE\n"
    "\n"
    "Options of the works:\n"
    "  --retry retry|ignore|cancel   answer to every retry question (default ignore)\n"
    "  --quiet                       print only errors, warnings and the result\n"
    "\n"
    "Output: the work's messages as 'ERROR: ', 'WARNING: ', 'INFO: ', 'STATUS: ' and 'ASK: ' lines; when "
    "the\n"
    "work failed or items failed, 'FAILED: ' with the cause; then 'RESULT: n' (the work's result). Exit\n"
    "status: 0 success, 1 the work or the command failed or completed with errors, 2 bad usage.\n";

// Flushing after each text gets the lines already printed to a pipe or file even if the process is
// killed later.
void Print(const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

std::string Narrow(std::u16string_view s) {
    return qor_to_utf8(s);
}

std::string ErrorText(DWORD e) {
    return Narrow(QorFormatMessage((LONG)e).str());
}

// A host path becomes a path below Z:.
std::u16string WinPath(const std::string& arg) {
    // "/tmp/a" becomes "Z:\tmp\a". Anything that does not start with '/' is returned as it came,
    // so an option that was not given stays an empty string.
    std::u16string w = qor_from_utf8(arg);
    if (!w.empty() && w[0] == u'/') {
        for (auto& c : w)
            if (c == u'/') c = u'\\';
        w = u"Z:" + w;
    }
    return w;
}

// Receives the callbacks of one work. RunWork keeps it on its stack and hands the work a pointer
// to it, so it has to outlive the work.
class Sink : public IQorNotify {
public:
    int Message(UINT code, const WCHAR* text) override {
        const char* tag = "MESSAGE";
        int answer = 0;
        // Codes below 0x100 are questions, and the work gets retryAnswer back for them; other
        // codes get 0. Questions, errors and warnings are printed even when quiet is set.
        if (code < 0x100) {
            tag = "ASK";
            answer = retryAnswer;
        } else if (code == NOTIFY_ERROR) {
            tag = "ERROR";
        } else if (code == NOTIFY_WARNING) {
            tag = "WARNING";
        } else if (code == NOTIFY_INFO) {
            tag = "INFO";
        } else if (code == NOTIFY_STATUS) {
            tag = "STATUS";
        }
        bool loud = code < 0x100 || code == NOTIFY_ERROR || code == NOTIFY_WARNING;
        if (loud || !quiet) {
            std::string t = Narrow(text ? text : u"");
            // A line break inside a message becomes a space, so that each message stays on one
            // output line behind its tag: "a\nb" is printed as "a b".
            for (auto& ch : t)
                if (ch == '\n') ch = ' ';
            Print(qor_formatA("%s: %s\n", tag, t));
        }
        return answer;
    }
    int Progress(int, int) override { return 0; }
    void Finished(int r) override {
        // The result is stored before done is set, both under the mutex, so a waiter that sees
        // done also sees the final result.
        std::lock_guard g(m_mu);
        result = r;
        done = true;
        m_cv.notify_all();
    }
    int Wait() {
        std::unique_lock lk(m_mu);
        // The predicate is tested before sleeping, so a work that finishes before Wait is called
        // does not leave the caller blocked.
        m_cv.wait(lk, [&] { return done; });
        return result;
    }

    // The answers are the Windows dialog codes: 5 is IDIGNORE, 4 is IDRETRY and 2 is IDCANCEL.
    // RunWork changes this default from --retry before it starts the work.
    int retryAnswer = 5;
    bool quiet = false;
    int result = 0;
    bool done = false;

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
};

// The parsed command line. An option with a value keeps all its occurrences in order, which is
// what lets --select be repeated.
struct Args {
    std::string command;
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, bool> flags;

    bool Has(const std::string& k) const { return values.count(k) || flags.count(k); }
    // The last occurrence wins: "--level 0 --level 2" gives "2". The vector found here has at
    // least one element, because main creates an entry only by appending to it.
    std::string Get(const std::string& k, const std::string& def = "") const {
        auto it = values.find(k);
        return it == values.end() ? def : it->second.back();
    }
};

// Returns the bad-usage status, so a caller can write "return Usage(...)". The text goes to stderr
// and leaves stdout to the results.
int Usage(const char* why) {
    fputs(qor_formatA("filebak_driver: %s\n\n%s", why, kUsage).c_str(), stderr);
    return 2;
}

// Writes a selection list file (UTF-16LE with its byte-order mark) to a temporary file.
bool WriteList(const std::u16string& body, std::u16string& path) {
    WCHAR folder[MAX_PATH] = {}, name[MAX_PATH] = {};
    // With 0 as its number, GetTempFileNameW picks an unused name and creates the file, which
    // CREATE_ALWAYS below then opens and empties.
    if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, u"sel", 0, name)) return false;
    std::u16string text = u"\xFEFF<QorFile>" + body + u"</QorFile>";
    HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    // WriteFile counts bytes while size() counts two-byte units: an empty body gives 20 units with
    // the mark and the tags, so 40 bytes. A short write counts as failure.
    BOOL ok = WriteFile(h, text.data(), (DWORD)(text.size() * 2), &put, nullptr) && put == text.size() * 2;
    CloseHandle(h);
    path = name;
    return ok;
}

// The request must be the structure that belongs to the type, as the void pointer hides a mismatch
// from the compiler. The strings it points to must stay alive until this returns.
int RunWork(DWORD type, void* request, const Args& a) {
    Sink sink;
    sink.quiet = a.Has("quiet");
    std::string retry = a.Get("retry", "ignore");
    if (retry == "retry")
        sink.retryAnswer = 4;
    else if (retry == "cancel")
        sink.retryAnswer = 2;
    else if (retry != "ignore")
        return Usage("--retry takes retry, ignore or cancel");
    IQorWork* work = QorCreateWork(type);
    if (!work) {
        Print(qor_formatA("START FAILED: %s\n", ErrorText(GetLastError())));
        return 1;
    }
    if (!work->Start(request, &sink)) {
        // The error code is taken first, since printing or destroying the work may replace the
        // thread's last error.
        DWORD e = GetLastError();
        Print(qor_formatA("START FAILED: %s\n", ErrorText(e)));
        QorDestroyWork(work);
        return 1;
    }
    // Finished is called by the work itself, which may still be running when Wait returns. The
    // loop below waits for it to stop before its outcome is read and it is destroyed, and before
    // sink leaves scope.
    int result = sink.Wait();
    while (work->IsRunning()) Sleep(1);
    FILEWORK_OUTCOME o;
    // Without an outcome record, one is derived from the value given to Finished: nonzero counts
    // as success, zero as failure with the last error as its cause.
    if (!QorGetWorkOutcome(work, &o)) {
        o.result = result ? FILEWORK_SUCCEEDED : FILEWORK_FAILED;
        o.error = GetLastError();
    }
    QorDestroyWork(work);
    std::string where = o.item.IsEmpty() ? "" : qor_formatA("'%s': ", Narrow(o.item.str()));
    if (o.result == FILEWORK_COMPLETED_WITH_ERRORS)
        Print(qor_formatA("FAILED: completed with errors: %lu %s failed, the first %s%s\n", o.failedItems,
                          o.failedItems == 1 ? "item" : "items", where, ErrorText(o.error)));
    else if (o.result == FILEWORK_FAILED || o.result == FILEWORK_CANCELED)
        Print(qor_formatA("FAILED: %s%s\n", where, ErrorText(o.error)));
    Print(qor_formatA("RESULT: %d\n", result));
    // The exit status follows the outcome and not the printed result, so a work completed with
    // errors exits with 1 whatever RESULT shows.
    return o.result == FILEWORK_SUCCEEDED ? 0 : 1;
}

// When both --list and --select are given, the list file is used and the selections are ignored.
int Backup(const Args& a) {
    if (!a.Has("folder") || !a.Has("name")) return Usage("backup needs --folder and --name");
    std::u16string folder = WinPath(a.Get("folder")), name = qor_from_utf8(a.Get("name"));
    std::u16string list, temp;
    if (a.Has("list")) {
        list = WinPath(a.Get("list"));
    } else if (a.Has("select")) {
        std::u16string body;
        // Each selection becomes one element: "/data/" gives <r p="Z:\data\"></r>. The closing
        // backslash that marks a folder is kept.
        for (auto& s : a.values.at("select")) body += u"<r p=\"" + WinPath(s) + u"\"></r>";
        if (!WriteList(body, temp)) return Usage("cannot write a selection list");
        list = temp;
    } else {
        return Usage("backup needs --list or --select");
    }
    std::string type = a.Get("type", "baseline");
    // Text other than the three names is read as a number, so "2" selects the same type as
    // "incremental".
    BYTE backType = type == "baseline"       ? 1
                    : type == "incremental"  ? 2
                    : type == "differential" ? 3
                                             : (BYTE)atoi(type.c_str());
    std::u16string comment = qor_from_utf8(a.Get("comment")), types = qor_from_utf8(a.Get("exclude-types"));
    // The structure holds bare pointers into the local strings above, so those must not be changed
    // or go out of scope before RunWork returns.
    _FILE_BACKUP_SETTING_ s{};
    s.Path = folder.c_str();
    s.Basename = name.c_str();
    s.ListFile = list.c_str();
    // Base 0 accepts decimal, hexadecimal and octal: "0x10" is 16 and "010" is 8. The volume size
    // below is read the same way, with a default of 1 GiB.
    s.ExcludeFlag = (DWORD)strtoul(a.Get("exclude-flags", "0").c_str(), nullptr, 0);
    s.ExcludeType = types.c_str();
    s.MaxFileSize = strtoull(a.Get("volume", "1073741824").c_str(), nullptr, 0);
    s.BackType = backType;
    s.CompressLevel = (BYTE)atoi(a.Get("level", "1").c_str());
    s.Comment = comment.c_str();
    int r = RunWork(WORK_BACKUP, &s, a);
    // Only a list written here has its name in temp; a file the user passed with --list is kept.
    // The work has ended by now and no longer needs it.
    if (!temp.empty()) DeleteFileW(temp.c_str());
    return r;
}

// Serves both commands, since they take the same request structure. Validation needs no selection
// and leaves the list path empty.
int Restore(const Args& a, bool validate) {
    if (!a.Has("folder") || !a.Has("volume")) return Usage("restore and validate need --folder and --volume");
    std::u16string folder = WinPath(a.Get("folder")), volume = qor_from_utf8(a.Get("volume"));
    std::u16string list, temp, dest = WinPath(a.Get("dest"));
    if (!validate) {
        if (a.Has("list")) {
            list = WinPath(a.Get("list"));
        } else if (a.Has("all")) {
            // The find exports take one full path, so the folder and the volume name are joined,
            // with a backslash added only where the folder lacks one: "C:\b" and "a.vyx" give
            // "C:\b\a.vyx".
            std::u16string main = folder;
            if (main.empty() || main.back() != u'\\') main += u'\\';
            main += volume;
            HQORFIND h = QorFindOpen(main.c_str());
            if (!h) {
                Print(qor_formatA("START FAILED: %s\n", ErrorText(GetLastError())));
                return 1;
            }
            std::u16string body;
            tagQORFINDDATA fd;
            // The empty folder name enumerates the top level of the archive, and each entry found
            // there becomes one element of the selection.
            for (BOOL ok = QorFindFirst(h, u"", &fd); ok; ok = QorFindNext(h, &fd))
                body += u"<d n=\"" + fd.name.str() + u"\"></d>";
            QorFindClose(h);
            if (!WriteList(body, temp)) return Usage("cannot write a selection list");
            list = temp;
        } else {
            return Usage("restore needs --list or --all");
        }
    }
    std::string over = a.Get("overwrite", "always");
    BYTE mode = over == "always" ? 0 : over == "older" ? 1 : over == "never" ? 2 : (BYTE)atoi(over.c_str());
    _FILE_RESTORE_SETTING_ s{};
    s.Path = folder.c_str();
    // Basename takes the file name of the main volume here, whereas a backup puts the base name
    // from --name in the same field.
    s.Basename = volume.c_str();
    s.ListFile = list.c_str();
    s.OverWrite = mode;
    s.DestPath = dest.c_str();
    int r = RunWork(validate ? WORK_VALIDATE : WORK_RESTORE, &s, a);
    if (!temp.empty()) DeleteFileW(temp.c_str());
    return r;
}

// Prints the entries of one folder, then descends. The folder must be empty or end in a backslash,
// because entry names are appended to it directly.
void ListFolder(HQORFIND h, const std::u16string& folder, bool recursive) {
    tagQORFINDDATA fd;
    std::vector<std::u16string> subs;
    for (BOOL ok = QorFindFirst(h, folder.c_str(), &fd); ok; ok = QorFindNext(h, &fd)) {
        bool dir = fd.attributes & FILE_ATTRIBUTE_DIRECTORY;
        std::u16string path = folder + fd.name.str() + (dir ? u"\\" : u"");
        Print(qor_formatA("%s %I64u %I64u %08x %s\n", dir ? "D" : "F", fd.size, fd.stored, fd.crc,
                          Narrow(path)));
        // Subfolders are only collected here and entered after the loop, since the recursion
        // starts a new search on the same handle. A folder whose stored value is zero is printed
        // but not entered.
        if (dir && fd.stored) subs.push_back(path);
    }
    if (recursive)
        for (auto& s : subs) ListFolder(h, s, true);
}

int List(const Args& a) {
    if (!a.Has("archive")) return Usage("list needs --archive");
    HQORFIND h = QorFindOpen(WinPath(a.Get("archive")).c_str());
    if (!h) {
        Print(qor_formatA("FAILED: %s\n", ErrorText(GetLastError())));
        return 1;
    }
    std::u16string folder = WinPath(a.Get("path"));
    // Gives the path the form ListFolder needs: "C:\x" becomes "C:\x\", while an empty path stays
    // empty and means the top level.
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    ListFolder(h, folder, a.Has("recursive"));
    QorFindClose(h);
    return 0;
}

void PrintInfo(const BAKFILE_INFO& i) {
    Print(qor_formatA(
        "volumeFile=%s type=%u level=%u volume=%d first=%d main=%d version=%u.%u time=%I64u comment=%s\n",
        Narrow(i.volumeFile.str()), (UINT)i.backupType, (UINT)i.compressLevel, i.volume, i.firstVolume,
        i.mainVolume, (UINT)i.verMajor, (UINT)i.verMinor, i.backupTime, Narrow(i.comment.str())));
}

// With --archive it describes that one volume; otherwise it prints a line for each record found
// for the folder and base name.
int Info(const Args& a) {
    if (a.Has("archive")) {
        BAKFILE_INFO info;
        if (!QorGetFileBakInfo(WinPath(a.Get("archive")).c_str(), info)) {
            Print(qor_formatA("FAILED: %s\n", ErrorText(GetLastError())));
            return 1;
        }
        PrintInfo(info);
        return 0;
    }
    if (!a.Has("folder") || !a.Has("name")) return Usage("info needs --archive, or --folder and --name");
    CAtlArray<BAKFILE_INFO*> infos;
    std::u16string folder = WinPath(a.Get("folder")), name = qor_from_utf8(a.Get("name"));
    if (!QorGetAllBakInfo(folder.c_str(), name.c_str(), infos)) {
        Print(qor_formatA("FAILED: %s\n", ErrorText(GetLastError())));
        return 1;
    }
    for (BAKFILE_INFO* i : infos) PrintInfo(*i);
    // The records were allocated by the library and go back to it here, so the pointers in the
    // array must not be used afterwards.
    QorFreeAllBakInfo(infos);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Args a;
    // These options stand alone. Any other option takes the next argument as its value, even one
    // that begins with dashes: "--comment --all" stores "--all" as the comment.
    const std::vector<std::string> flags = {"all", "recursive", "quiet", "help"};
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "-h" || s == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (s.rfind("--", 0) == 0) {
            std::string k = s.substr(2);
            bool flag = false;
            for (auto& f : flags) flag = flag || f == k;
            if (flag) {
                a.flags[k] = true;
                continue;
            }
            if (i + 1 >= argc) return Usage(("--" + k + " needs a value").c_str());
            a.values[k].push_back(argv[++i]);
        } else if (a.command.empty()) {
            a.command = s;
        } else {
            return Usage(("unexpected argument " + s).c_str());
        }
    }
    if (a.command == "backup") return Backup(a);
    if (a.command == "restore") return Restore(a, false);
    if (a.command == "validate") return Restore(a, true);
    if (a.command == "list") return List(a);
    if (a.command == "info") return Info(a);
    // The joined string is a temporary that lives until the end of this full expression, so its
    // c_str() stays valid throughout the call.
    return Usage(a.command.empty() ? "no command" : ("unknown command " + a.command).c_str());
}
