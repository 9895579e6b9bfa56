// Helpers of the exports and the find functions that browse a backup.
#include "QorFind.h"
#include "BakFile.h"
#include "QorDebug.h"
#include "QorError.h"
#include "QorFile.h"
#include "QorPub.h"
#include <climits>
#include <new>

// Splits backup paths into their parts, judges names before they become part of a path, and lists
// a backup's contents through handles. QorFindOpen opens the archive just long enough to copy its
// directory into a CDirFile and hands that object out as the handle. QorFindFirst sets the
// position inside it and QorFindNext moves on from there, so one handle follows one listing at a
// time. QorFindClose must end the use of the handle, since it frees the copy.
const WCHAR* CQorFind::SkipRoot(const WCHAR* path) {
    const WCHAR* rest = path ? PathSkipRootW(path) : nullptr;
    if (!rest) {
        QOR_TRACE(TRACE_ERROR, ERROR_BAD_PATHNAME, u"'%s' is not a absolute path", path);
        SetLastError(ERROR_BAD_PATHNAME);
    }
    return rest;
}

// "C:\docs\a.txt" gives "C:" because the three characters of "C:\" are taken and the backslash
// trimmed. No error code is set for a path without a root, so callers that need one call SkipRoot
// afterwards.
CString CQorFind::RootOf(const WCHAR* path) {
    if (!path) return CString();
    const WCHAR* rest = PathSkipRootW(path);
    if (!rest) {
        // A root alone without its backslash: C: or \\server\share.
        CString withSlash = CString(path) + u'\\';
        const WCHAR* r = PathSkipRootW(withSlash.GetString());
        if (r && *r == 0) return CString(path);
        return CString();
    }
    CString root(path, (int)(rest - path));
    root.TrimRight(u'\\');
    return root;
}

BOOL CQorFind::DelExtName(CString& name) {
    int n = name.GetLength();
    // The length test comes first so that the substr start cannot be negative; it also refuses a
    // bare ".vyx", which would leave an empty name.
    if (n <= 4 || !qor_iequal(std::u16string_view(name.str()).substr((size_t)n - 4), ARC_EXTENSION)) {
        QOR_TRACE(TRACE_ERROR, ERR_BAKNAME, u"Invalid bakname '%s'", name.GetString());
        SetLastError(ERR_BAKNAME);
        return FALSE;
    }
    name.Truncate(n - 4);
    return TRUE;
}

BOOL CQorFind::ParsePath(const WCHAR* path, CString& folder, CString& name) {
    if (!SkipRoot(path)) return FALSE;
    if (!QorIsFile(path)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"File '%s' not found", path);
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    CString full(path);
    int slash = full.ReverseFind(u'\\');
    folder = full.Left(slash + 1);
    name = full.Mid(slash + 1);
    return DelExtName(name);
}

// With base "data", "data12" goes 1, then 12, while "data" and "data1x" give -1. The limit is
// tested after each digit, so the 64-bit value cannot overflow before the test sees it.
int CQorFind::VolumeSuffix(const CString& name, const CString& baseName) {
    int b = baseName.GetLength();
    if (name.GetLength() <= b ||
        !qor_iequal(std::u16string_view(name.str()).substr(0, (size_t)b), baseName.str()))
        return -1;
    INT64 value = 0;
    for (int i = b; i < name.GetLength(); ++i) {
        WCHAR c = name[i];
        if (c < u'0' || c > u'9') return -1;
        value = value * 10 + (c - u'0');
        if (value > INT_MAX) return -1;
    }
    return (int)value;
}

void CQorFind::ScanVolumes(const CString& folder, const CString& baseName,
                           const std::function<bool(const CString& name, const CString& fileName)>& visit) {
    CString pattern;
    pattern.Format(u"%s%s*%s", folder.GetString(), baseName.GetString(), ARC_EXTENSION);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        CString file(fd.cFileName);
        CString name = file;
        // A Windows wildcard can also match a file's short 8.3 name, so the real extension is
        // tested again before the file is visited.
        if (!DelExtName(name)) continue;
        if (!visit(name, file)) break;
    } while (FindNextFileW(h, &fd));
    // FindClose may change the last error, so the code that ended the scan is kept across it.
    DWORD e = GetLastError();
    FindClose(h);
    SetLastError(e);
}

BOOL CQorFind::IsSafeName(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return FALSE;
    for (WCHAR c : name) {
        if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' ||
            c == u'<' || c == u'>' || c == u'|')
            return FALSE;
    }
    // Windows drops trailing dots and blanks, so ".. " would name the parent.
    WCHAR last = name.back();
    return last != u'.' && last != u' ';
}

BOOL CQorFind::IsSafeRoot(const std::u16string& name) {
    if (name.size() == 2 && name[1] == u':')
        return (name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z');
    if (name.size() < 5 || name[0] != u'\\' || name[1] != u'\\') return FALSE;
    // In "\\srv\data" the search from index 2 finds 5, giving "srv" and "data". A further
    // backslash stays in the share part, where IsSafeName refuses it.
    size_t sep = name.find(u'\\', 2);
    if (sep == std::u16string::npos) return FALSE;
    return IsSafeName(name.substr(2, sep - 2)) && IsSafeName(name.substr(sep + 1));
}

// The find functions: a handle is a CDirFile holding a private copy of one backup's directory.

HQORFIND QorFindOpen(const WCHAR* path) {
    CString folder, name;
    if (!CQorFind::ParsePath(path, folder, name)) return nullptr;
    CBakFile bak(nullptr);
    BOOL header = TRUE;
    if (bak.OpenArchive(folder, name, header) < 0) return nullptr;
    if (!header) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERR_NOT_MAIN_VOL);
        return nullptr;
    }
    auto* dir = new (std::nothrow) CDirFile;
    if (!dir) {
        QOR_TRACE(TRACE_ERROR, ERROR_OUTOFMEMORY, u"Out of memory");
        SetLastError(ERROR_OUTOFMEMORY);
        return nullptr;
    }
    BOOL ok = dir->Create() && bak.GetDirArea(*dir) &&
              dir->MapFile(bak.GetBakHdr().topSize, bak.GetBakHdr().topCount);
    // The error is read before Reset, which closes the archive and could replace it.
    DWORD e = GetLastError();
    bak.Reset();
    if (!ok) {
        delete dir;
        SetLastError(e ? e : (DWORD)ERR_DIR_ENTRY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return dir;
}

namespace {
BOOL CheckFindArgs(HQORFIND find, tagQORFINDDATA* data) {
    // The handle is only compared with null; the casts in the callers rely on it coming from
    // QorFindOpen and not being closed yet.
    if (!find || !data || IsBadWritePtr(data, sizeof *data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
} // namespace

BOOL QorFindFirst(HQORFIND find, const WCHAR* folder, tagQORFINDDATA* data) {
    if (!CheckFindArgs(find, data)) return FALSE;
    auto* dir = static_cast<CDirFile*>(find);
    CString text(folder);
    text.Trim();
    // An empty text or a trailing backslash asks for the contents of a folder; anything else asks
    // for that one entry itself.
    if (text.IsEmpty() || text[text.GetLength() - 1] == u'\\') {
        if (!dir->EnterPath(text)) return FALSE;
        return dir->GetFindData(nullptr, data);
    }
    // One entry: its last component looked up in its parent (the top level for a root alone).
    CString root = CQorFind::RootOf(text);
    if (root.IsEmpty()) {
        CQorFind::SkipRoot(text);
        return FALSE;
    }
    CString parent, name;
    // A share root contains backslashes of its own, so splitting it at the last one would tear it
    // apart; a root is therefore looked up whole. "C:\data\a.txt" splits into "C:\data\" and
    // "a.txt".
    if (root.GetLength() == text.GetLength()) {
        name = text;
    } else {
        int slash = text.ReverseFind(u'\\');
        parent = text.Left(slash + 1);
        name = text.Mid(slash + 1);
    }
    if (!dir->EnterPath(parent)) return FALSE;
    return dir->GetFindData(name, data);
}

BOOL QorFindNext(HQORFIND find, tagQORFINDDATA* data) {
    if (!CheckFindArgs(find, data)) return FALSE;
    return static_cast<CDirFile*>(find)->GetFindData(nullptr, data);
}

BOOL QorFindClose(HQORFIND find) {
    // Deleting a null handle does nothing, so closing after a failed open is harmless.
    delete static_cast<CDirFile*>(find);
    return TRUE;
}
