// Helpers of the exports: absolute paths, volume file names, the volume files of a base name, and the
// find handles that browse a backup's directory.
#pragma once
#include "DirFile.h"
#include <functional>
#include <qorwin.h>

class CQorFind {
public:
    // The text after the path's root (C:\ or \\server\share\); NULL with ERROR_BAD_PATHNAME and a trace
    // for a path without one.
    static const WCHAR* SkipRoot(const WCHAR* path);
    // The root of an absolute path without its trailing backslash ("C:", "\\server\share"); empty when
    // the path has none.
    static CString RootOf(const WCHAR* path);
    // Removes ".vyx" (any case) from a file name that has something before it; else a trace and
    // ERR_BAKNAME.
    static BOOL DelExtName(CString& name);
    // An absolute path of an existing file split into its folder (with the trailing backslash) and its
    // file name without ".vyx".
    static BOOL ParsePath(const WCHAR* path, CString& folder, CString& name);
    // The volume number that follows the base name in a file name without ".vyx" (decimal digits only,
    // within the signed 32-bit range); -1 when there is none.
    static int VolumeSuffix(const CString& name, const CString& baseName);
    // Whether a name from an archive or a selection list may become one component of a path: not empty,
    // not "." or "..", without separators, drive colons, wildcards, control characters, trailing dots or
    // blanks (which Windows drops, so ".. " would name the parent).
    static BOOL IsSafeName(const std::u16string& name);
    // Whether a top-level name is a root: "C:" or "\\server\share" with safe server and share names.
    static BOOL IsSafeRoot(const std::u16string& name);
    // Every file of the folder matching base name + "*" + ".vyx" (folders skipped): visit gets the name
    // without ".vyx" and the file name; returning false ends the scan. The folder ends in a backslash.
    static void ScanVolumes(const CString& folder, const CString& baseName,
                            const std::function<bool(const CString& name, const CString& fileName)>& visit);
};
