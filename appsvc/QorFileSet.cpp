// Long operations: messages and progress to the caller's sink, file copies, CRCs, the recovery console's
// file tables, their sizes, their verification and the path list for the ISO tool.
#include "QorFileSet.h"
#include "QorError.h"
#include "QorPub.h"
#include "QorPub2Module.h"
#include <zlib.h>

// Rows for the boot folder of a CD. The second has no folder and goes to the root.
const QOR_FILE_ROW g_cdBootTable[2] = {
    {u"cdfiles\\boot\\BOOTFIX.BIN", u"BOOT", u"BOOTFIX.BIN"},
    {u"cdfiles\\boot\\etfsboot.com", nullptr, u"etfsboot.com"},
};

// The first two rows have no source, so nothing is copied or counted for them. The first still
// matters to CopyFileTable, which creates its folder before it skips the row.
const QOR_FILE_ROW g_bootMenuTable[4] = {
    {nullptr, u"grubfiles", u"grubmbr.bak"},
    {nullptr, nullptr, u"menu.lst"},
    {u"vxgrldr", nullptr, u"vxgrldr"},
    {u"grub_back.xpm.gz", u"grubfiles", u"grub_back.xpm.gz"},
};

// A macro and not a constant, because it is joined with neighbouring literals at compile time, as
// in QOR_CONSOLE_DIR u"\\lang".
#define QOR_CONSOLE_DIR u"sources\\QorRecoveryConsole"
// The row order is also the order of copying, of verifying and of the lines in the path list. Each
// row has a source, and verify and WriteRowLine rely on that: they append it without a test for
// null. ConsoleSetSize repeats the count 20, so a new row means changing it there and in the
// header.
const QOR_FILE_ROW g_consoleTable[20] = {
    {u"Settings.ini", QOR_CONSOLE_DIR, u"Settings.ini"},
    {u"tolvanmain.exe", QOR_CONSOLE_DIR, u"tolvanmain.exe"},
    {u"zlib.dll", QOR_CONSOLE_DIR, u"zlib.dll"},
    {u"qorfat.dll", QOR_CONSOLE_DIR, u"qorfat.dll"},
    {u"qorntfs.dll", QOR_CONSOLE_DIR, u"qorntfs.dll"},
    {u"qorpub.dll", QOR_CONSOLE_DIR, u"qorpub.dll"},
    {u"qorpub2.dll", QOR_CONSOLE_DIR, u"qorpub2.dll"},
    {u"qorbak.dll", QOR_CONSOLE_DIR, u"qorbak.dll"},
    {u"qordisk.dll", QOR_CONSOLE_DIR, u"qordisk.dll"},
    {u"qorfile.dll", QOR_CONSOLE_DIR, u"qorfile.dll"},
    {u"qorimg.dll", QOR_CONSOLE_DIR, u"qorimg.dll"},
    {u"qorui.dll", QOR_CONSOLE_DIR, u"qorui.dll"},
    {u"bcdedit.exe", QOR_CONSOLE_DIR, u"bcdedit.exe"},
    // The class library and the two run-time support libraries every module of the build loads.
    {u"QorPlatform.dll", QOR_CONSOLE_DIR, u"QorPlatform.dll"},
    {u"libstdc++.so.6", QOR_CONSOLE_DIR, u"libstdc++.so.6"},
    {u"libgcc_s.so.1", QOR_CONSOLE_DIR, u"libgcc_s.so.1"},
    {u"cdfiles\\sources\\boot.wim", u"sources", u"boot.wim"},
    {u"cdfiles\\VXNTLDR", nullptr, u"VXNTLDR"},
    {u"cdfiles\\boot\\bvx", u"BOOT", u"bvx"},
    {u"cdfiles\\boot\\boot.sdi", u"BOOT", u"boot.sdi"},
};

namespace {

// The state of the running operation. The sink belongs to the caller and must live until
// LongOpEnd; there is one such state for the whole module, so operations cannot be nested or run
// side by side.
struct LongOp {
    IQorNotify2* notify = nullptr;
    UINT64 total = 0;
    UINT64 done = 0;
};
LongOp g_op;
// One read buffer shared by CopyOneFile and FileCrc. Neither may run while the other is in the
// middle of a file.
BYTE g_block[65536];

bool cancelled() {
    // Without a sink nobody can cancel, and the loops run to their end.
    return g_op.notify && g_op.notify->IsCancelled();
}

// Both handles name one file (a copy onto itself).
bool same_file(HANDLE a, HANDLE b) {
    // The volume's serial number and the file index identify a file whatever path led to it, so
    // two spellings or two links of one file match. If either query fails the files count as
    // different.
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

CString lang_pattern() {
    // The program folder is joined without a separator, here and elsewhere in the code, so it has
    // to end in a backslash.
    return Pub2HostFolder() + u"lang\\lang.*.xml";
}

} // namespace

void LongOpBegin(IQorNotify2* notify, UINT64 total) {
    g_op.notify = notify;
    g_op.total = total;
    g_op.done = 0;
}
// For operations that learn their size only after they have begun, as verify does. The count
// starts again at zero.
void LongOpSetTotal(UINT64 total) {
    g_op.total = total;
    g_op.done = 0;
}
// Dropping the sink is enough to silence messages, progress and cancelling; the counters are set
// anew by the next LongOpBegin.
void LongOpEnd() {
    g_op.notify = nullptr;
}
IQorNotify2* LongOpNotify() {
    return g_op.notify;
}

int NotifyMessageText(UINT type, const WCHAR* text) {
    if (!g_op.notify) return 0;
    if (type == MSGBOX_SYSERROR) {
        CString full;
        // The last error is read only here, so a caller has to report before it makes another
        // system call, such as closing a handle, that could replace it.
        full.Format(u"%s\r\n%s", text, (const WCHAR*)QorFormatMessage((LONG)GetLastError()));
        return g_op.notify->Message(NOTIFY_ERROR, full);
    }
    return g_op.notify->Message(type, text);
}

void NotifyProgress(UINT64 bytes) {
    if (!g_op.notify) return;
    // The count stops at the total, so more bytes than announced never show more than 100. With a
    // total of 3, steps of 1, 1 and 5 give 33, 66 and 100.
    g_op.done = g_op.done + bytes > g_op.total ? g_op.total : g_op.done + bytes;
    // The fraction is cut off, not rounded, which keeps 100 back until the count reaches the
    // total. A total of 0 reports 0 and avoids the division.
    int percent = g_op.total ? (int)((double)g_op.done / (double)g_op.total * 100.0) : 0;
    g_op.notify->Progress(percent, 0);
}

// Opens the source first, so that a missing source neither creates nor empties the destination. It
// then rules out a copy onto itself, copies block by block, and flushes. A failure is reported to
// the sink and a cancel is not; both return FALSE and leave the part written so far.
BOOL CopyOneFile(const WCHAR* source, const WCHAR* destination) {
    NotifyMessage(NOTIFY_STATUS, u"%s", destination);
    HANDLE in = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        NotifyMessage(MSGBOX_SYSERROR, u"Failed to open source file %s.", source);
        return FALSE;
    }
    // A copy onto itself would empty the file: there is nothing to copy.
    HANDLE probe =
        CreateFileW(destination, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // The probe asks for no access, only for the file's identity. An invalid handle usually means
    // that there is no destination yet, and the copy goes on.
    if (probe != INVALID_HANDLE_VALUE) {
        bool same = same_file(in, probe);
        CloseHandle(probe);
        if (same) {
            CloseHandle(in);
            return TRUE;
        }
    }
    // CREATE_ALWAYS empties an existing file at once, which is why the comparison has to come
    // before this line.
    HANDLE out = CreateFileW(destination, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        NotifyMessage(MSGBOX_SYSERROR, u"Failed to create destination file %s.", destination);
        CloseHandle(in);
        return FALSE;
    }
    BOOL ok = TRUE;
    for (;;) {
        DWORD got = 0, put = 0;
        BOOL r = ReadFile(in, g_block, sizeof g_block, &got, nullptr);
        // A successful read of zero bytes is the end of the file. An empty source ends here in the
        // first round and leaves an empty destination.
        if (r && got == 0) break;
        // Asked once per block, after the read and before the write, so a cancel takes effect
        // within 64 KB.
        if (r && cancelled()) {
            ok = FALSE;
            break;
        }
        // A failed read skips the write, and a short write counts as an error. The message goes
        // out before the handles are closed, while the last error is still that of the failed
        // call.
        if (!r || !WriteFile(out, g_block, got, &put, nullptr) || put != got) {
            NotifyMessage(MSGBOX_SYSERROR, u"Failed to copy %s to %s.", source, destination);
            ok = FALSE;
            break;
        }
        NotifyProgress(got);
    }
    // On the disk before anyone relies on it (a move removes its source next).
    if (ok && !FlushFileBuffers(out)) {
        NotifyMessage(MSGBOX_SYSERROR, u"Failed to copy %s to %s.", source, destination);
        ok = FALSE;
    }
    CloseHandle(out);
    CloseHandle(in);
    return ok;
}

// Both folders need a backslash at their end, since names are appended directly. Only files
// directly in the source folder are copied, and the first failure stops the loop.
BOOL CopyFilesByPattern(const WCHAR* pattern, const WCHAR* destFolder, const WCHAR* srcFolder) {
    if (qor_iequal(destFolder, srcFolder)) return TRUE;
    if (!QorCreateDir(destFolder, FILE_ATTRIBUTE_NORMAL)) {
        NotifyMessage(MSGBOX_ERROR, u"Failed to create directory %s.", destFolder);
        return FALSE;
    }
    WIN32_FIND_DATAW fd{};
    HANDLE f = FindFirstFileW(CString(srcFolder) + pattern, &fd);
    // A pattern without a match is no error: there is nothing to copy, though the destination
    // folder has been created.
    if (f == INVALID_HANDLE_VALUE) return TRUE;
    BOOL ok = TRUE;
    do {
        // In a do-while loop "continue" goes on to the condition, so the next entry is fetched and
        // ok keeps its value.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        ok = CopyOneFile(CString(srcFolder) + fd.cFileName, CString(destFolder) + fd.cFileName);
    } while (ok && FindNextFileW(f, &fd));
    FindClose(f);
    return ok;
}

// Installs a table on a drive row by row. The first failure ends it, and the rows already copied
// stay.
BOOL CopyFileTable(WCHAR letter, const QOR_FILE_ROW* table, int rows) {
    for (int i = 0; i < rows; ++i) {
        const QOR_FILE_ROW& r = table[i];
        CString folder;
        folder.Format(u"%c:\\", letter);
        if (r.folder) {
            folder += r.folder;
            folder += u'\\';
            if (!QorCreateDir(folder,
                              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
                NotifyMessage(MSGBOX_ERROR, u"Failed to create directory %s.", (const WCHAR*)folder);
                return FALSE;
            }
        }
        // Placed after the folder's creation, so that a row without a source still gets its
        // folder.
        if (!r.source) continue;
        CString dest = folder + r.name;
        // A copy of an earlier install is read-only, hidden and system and could not be opened for
        // writing. The result is ignored because on a first install the file does not exist.
        SetFileAttributesW(dest, FILE_ATTRIBUTE_NORMAL);
        if (!CopyOneFile(Pub2HostFolder() + r.source, dest)) return FALSE;
        // Set only after the copy has been written and closed.
        SetFileAttributesW(dest, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }
    return TRUE;
}

// The result is stored only on success; after a failure or a cancel the caller's variable is
// unchanged. A cancel sends no message.
BOOL FileCrc(const WCHAR* path, DWORD& crc) {
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        NotifyMessage(MSGBOX_SYSERROR, u"Failed to open file %s.", path);
        return FALSE;
    }
    // With a null buffer crc32 returns its starting value, which is also the result for an empty
    // file.
    uLong c = crc32(0, nullptr, 0);
    BOOL ok = TRUE;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, g_block, sizeof g_block, &got, nullptr)) {
            NotifyMessage(MSGBOX_SYSERROR, u"Failed to read file %s.", path);
            ok = FALSE;
            break;
        }
        if (got == 0) break;
        if (cancelled()) {
            ok = FALSE;
            break;
        }
        c = crc32(c, g_block, got);
        NotifyProgress(got);
    }
    CloseHandle(h);
    if (ok) crc = (DWORD)c;
    return ok;
}

UINT64 SumFileSizes(const WCHAR* pattern, UINT cluster) {
    WIN32_FIND_DATAW fd{};
    HANDLE f = FindFirstFileW(pattern, &fd);
    if (f == INVALID_HANDLE_VALUE) return 0;
    UINT64 total = 0;
    do {
        UINT64 size = (UINT64)fd.nFileSizeHigh << 32 | fd.nFileSizeLow;
        // Rounds up to whole clusters: at 4,096 a file of 4,097 bytes counts 8,192, while 4,096
        // and 0 stay as they are. A cluster of 0 asks for the plain sizes and also keeps the
        // remainder from dividing by zero.
        if (cluster && size % cluster) size += cluster - size % cluster;
        total += size;
    } while (FindNextFileW(f, &fd));
    FindClose(f);
    return total;
}

// Adds names to "missing" without clearing it, so several tables can be collected in one list. A
// missing file adds nothing to the sum, and the caller has to look at the list.
UINT64 TableSize(CString& missing, const QOR_FILE_ROW* table, int rows, UINT cluster) {
    UINT64 total = 0;
    for (int i = 0; i < rows; ++i) {
        if (!table[i].source) continue;
        UINT64 size = 0;
        if (QorGetFileSize(Pub2HostFolder() + table[i].source, size, cluster))
            total += size;
        else
            missing.AppendFormat(u"%s\r\n", table[i].source);
    }
    return total;
}

UINT64 ConsoleSetSize(CString& missing, DWORD flags, UINT cluster) {
    // Cleared once here, before the tables append to it. Language files are found by pattern and
    // so cannot be missing; none at all simply adds 0.
    missing.Empty();
    UINT64 total = TableSize(missing, g_consoleTable, 20, cluster) + SumFileSizes(lang_pattern(), cluster);
    if (flags & 1) total += TableSize(missing, g_cdBootTable, 2, cluster);
    if (flags & 2) total += TableSize(missing, g_bootMenuTable, 4, cluster);
    return total;
}

namespace {

// The CRC of the source, then of its copy; a mismatch is reported with the copy's path.
bool same_crc(const CString& source, const CString& copy) {
    NotifyMessage(NOTIFY_STATUS, u"%s", (const WCHAR*)copy);
    DWORD a = 0, b = 0;
    // A file that cannot be opened or read has been reported by FileCrc already, and a cancel
    // stays silent, so there is no message here. Both files advance the progress.
    if (!FileCrc(source, a) || !FileCrc(copy, b)) return false;
    if (a != b) {
        NotifyMessage(MSGBOX_ERROR, u"File %s crc is incorrect.", (const WCHAR*)copy);
        return false;
    }
    return true;
}

bool is_letter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// First sizes every source, which finds missing ones before any long reading begins, then compares
// the CRCs of the console's files, the language files and the listed files in that order. The
// first mismatch, error or cancel ends it.
bool verify(WCHAR letter, BOOL checkConsole, CAtlArray<CString>& files) {
    UINT64 total = 0;
    for (size_t i = 0; i < files.GetCount(); ++i) {
        UINT64 size = 0;
        if (!QorGetFileSize(files[i], size, 0)) {
            NotifyMessage(MSGBOX_ERROR, u"File %s not found.", (const WCHAR*)files[i]);
            return false;
        }
        total += size;
    }
    if (checkConsole) {
        CString missing;
        total += ConsoleSetSize(missing, 0, 0);
        if (!missing.IsEmpty()) {
            NotifyMessage(MSGBOX_ERROR, qor_runtime_format(Pub2String(STR_FILE_NOT_EXIST)),
                          (const WCHAR*)missing);
            return false;
        }
    }
    // Twice the size, because each source and its copy are both read. Two files of 300,000 bytes
    // make a total of 1,200,000. Plain sizes without cluster rounding are used, since progress
    // counts the bytes read.
    LongOpSetTotal(total * 2);
    if (checkConsole) {
        for (const QOR_FILE_ROW& r : g_consoleTable) {
            CString installed;
            installed.Format(u"%c:\\", letter);
            if (r.folder) {
                installed += r.folder;
                installed += u'\\';
            }
            installed += r.name;
            if (!same_crc(Pub2HostFolder() + r.source, installed)) return false;
        }
        WIN32_FIND_DATAW fd{};
        HANDLE f = FindFirstFileW(lang_pattern(), &fd);
        // Without language files in the program folder there is nothing to compare. The result is
        // kept in ok so that the search handle is closed before any return.
        if (f != INVALID_HANDLE_VALUE) {
            bool ok = true;
            do {
                CString copy;
                copy.Format(u"%c:\\%s", letter,
                            (const WCHAR*)(CString(QOR_CONSOLE_DIR u"\\lang\\") + fd.cFileName));
                ok = same_crc(Pub2HostFolder() + u"lang\\" + fd.cFileName, copy);
            } while (ok && FindNextFileW(f, &fd));
            FindClose(f);
            if (!ok) return false;
        }
    }
    for (size_t i = 0; i < files.GetCount(); ++i) {
        // The copies are expected in the root of the drive under their bare names: "Z:\a\one.vyx"
        // is compared with "D:\one.vyx". For a name without a backslash the position is -1 and the
        // whole name is used.
        int slash = files[i].ReverseFind(u'\\');
        CString copy;
        copy.Format(u"%c:\\%s", letter, (const WCHAR*)files[i].Mid(slash + 1));
        if (!same_crc(files[i], copy)) return false;
    }
    return true;
}

} // namespace

BOOL QorVerifyFiles(IQorNotify2* notify, WCHAR letter, BOOL checkConsole, CAtlArray<CString>& files) {
    // Refused before an operation begins, so the sink hears nothing of a bad letter.
    if (!notify || !is_letter(letter)) return FALSE;
    LongOpBegin(notify, 0);
    // The work sits in a function of its own so that each of its returns passes LongOpEnd, and the
    // sink is not kept beyond this call. The total starts at 0 because verify finds it out itself.
    bool ok = verify(letter, checkConsole, files);
    LongOpEnd();
    return ok;
}

BOOL WriteListLine(HANDLE file, const CString& line) {
    CString l = line + u"\n";
    // Done on the finished line, so the separators on both sides of the equals sign change. The
    // line ends in a line feed alone.
    l.Replace(u'\\', u'/');
    std::string bytes = qor_to_ansi(l.GetString());
    DWORD put = 0;
    return WriteFile(file, bytes.data(), (DWORD)bytes.size(), &put, nullptr) && put == bytes.size();
}

// Builds "folder/name=source", for example "BOOT/bvx=" followed by the base and
// "cdfiles/boot/bvx". The base must end in a separator and the row must have a source.
BOOL WriteRowLine(const QOR_FILE_ROW& row, HANDLE file, const CString& base) {
    CString line;
    if (row.folder) {
        line = row.folder;
        line += u'/';
    }
    line += row.name;
    line += u'=';
    line += base;
    line += row.source;
    return WriteListLine(file, line);
}

// Writes the CD boot rows, then the console rows, then the language files; the boot-menu table is
// not part of it. The first failed write ends it with FALSE.
BOOL WriteWpeList(HANDLE file) {
    for (const QOR_FILE_ROW& r : g_cdBootTable)
        if (!WriteRowLine(r, file, Pub2HostFolder())) return FALSE;
    for (const QOR_FILE_ROW& r : g_consoleTable)
        if (!WriteRowLine(r, file, Pub2HostFolder())) return FALSE;
    CString langDir = Pub2HostFolder() + u"lang\\";
    WIN32_FIND_DATAW fd{};
    HANDLE f = FindFirstFileW(lang_pattern(), &fd);
    if (f == INVALID_HANDLE_VALUE) return TRUE;
    BOOL ok = TRUE;
    do {
        // The row only points at the name inside fd, which the next FindNextFileW overwrites, so
        // it must be used up within this round. Its source is the bare name because the base is
        // the language folder.
        QOR_FILE_ROW row{fd.cFileName, QOR_CONSOLE_DIR u"\\lang", fd.cFileName};
        ok = WriteRowLine(row, file, langDir);
    } while (ok && FindNextFileW(f, &fd));
    FindClose(f);
    return ok;
}
