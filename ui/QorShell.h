// The shell namespace of this machine: the desktop (Computer, a few virtual folders, Network and the
// files of the desktop folder), Computer (the drives) and the file-system folders below them, seen
// through the platform's file calls. Item identifier lists (PIDLs) are heap blobs of size-prefixed
// items ending with a zero size; the folder objects answer the shell folder calls the trees need.
#pragma once
#include "QorUI.h"
#include <string>

#pragma pack(push, 1)
struct SHITEMID {
    USHORT cb; // size of the item, this field included
    BYTE abID[1];
};
struct ITEMIDLIST {
    SHITEMID mkid;
};
#pragma pack(pop)
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;
using PCIDLIST_ABSOLUTE = const ITEMIDLIST*;

// A text the shell hands back: a wide text of the allocator, an offset into the item, or 8-bit text.
#define STRRET_WSTR 0x0000u
#define STRRET_OFFSET 0x0001u
#define STRRET_CSTR 0x0002u
struct STRRET {
    UINT uType;
    union {
        WCHAR* pOleStr;
        UINT uOffset;
        char cStr[MAX_PATH];
    };
};

// Display-name forms.
#define SHGDN_NORMAL 0x0000u
#define SHGDN_INFOLDER 0x0001u
#define SHGDN_FOREDITING 0x1000u
#define SHGDN_FORADDRESSBAR 0x4000u
#define SHGDN_FORPARSING 0x8000u
// What EnumObjects lists.
#define SHCONTF_FOLDERS 0x0020u
#define SHCONTF_NONFOLDERS 0x0040u
#define SHCONTF_INCLUDEHIDDEN 0x0080u
#define SHCONTF_INCLUDESUPERHIDDEN 0x10000u
// Attributes.
#define SFGAO_FOLDER 0x20000000u
#define SFGAO_FILESYSTEM 0x40000000u
#define SFGAO_HASSUBFOLDER 0x80000000u
#define SFGAO_FILESYSANCESTOR 0x10000000u
#define SFGAO_LINK 0x00010000u
// Special folders.
#define CSIDL_DESKTOP 0x0000
#define CSIDL_DRIVES 0x0011
#define CSIDL_NETWORK 0x0012

#define SHCIDS_COLUMNMASK 0x0000FFFFu
#define HRESULT_CODE_SHORT(hr) ((short)((hr)&0xFFFF))

class QORAPI IMalloc {
public:
    virtual void* Alloc(SIZE_T bytes) = 0;
    virtual void* Realloc(void* block, SIZE_T bytes) = 0;
    virtual void Free(void* block) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IMalloc() = default;
};

class QORAPI IEnumIDList {
public:
    // Up to count items (relative PIDLs of the allocator); S_FALSE when fewer were left.
    virtual HRESULT Next(ULONG count, LPITEMIDLIST* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IEnumIDList() = default;
};

class QORAPI IShellFolder {
public:
    // A relative PIDL for a name of this folder (one or more components separated by backslashes).
    virtual HRESULT ParseDisplayName(HWND owner, void* bindContext, LPCWSTR name, ULONG* eaten,
                                     LPITEMIDLIST* pidl, ULONG* attributes) = 0;
    virtual HRESULT EnumObjects(HWND owner, DWORD flags, IEnumIDList** list) = 0;
    // The folder object of a relative PIDL (any depth).
    virtual HRESULT BindToObject(LPCITEMIDLIST pidl, void* bindContext, IShellFolder** folder) = 0;
    // Folders first, then one ignore-case order of the names; the result's low 16 bits (signed).
    virtual HRESULT CompareIDs(LPARAM column, LPCITEMIDLIST a, LPCITEMIDLIST b) = 0;
    // The attributes that all the (single-level) items have, of those asked for in *attributes.
    virtual HRESULT GetAttributesOf(UINT count, LPCITEMIDLIST* items, ULONG* attributes) = 0;
    virtual HRESULT GetDisplayNameOf(LPCITEMIDLIST pidl, DWORD flags, STRRET* name) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IShellFolder() = default;
};

QORAPI HRESULT SHGetMalloc(IMalloc** malloc);
QORAPI HRESULT SHGetDesktopFolder(IShellFolder** folder);
QORAPI HRESULT SHGetFolderLocation(HWND owner, int csidl, HANDLE token, DWORD reserved, LPITEMIDLIST* pidl);
// The file-system path of an absolute PIDL into MAX_PATH characters; FALSE for a virtual object or a
// path that does not fit.
QORAPI BOOL SHGetPathFromIDListW(LPCITEMIDLIST pidl, LPWSTR path);
// The same without the length limit.
QORAPI BOOL QorShellGetPath(LPCITEMIDLIST pidl, CString& path);
// The absolute PIDL of a file-system path (no check that it exists); NULL for a path without a drive.
QORAPI LPITEMIDLIST QorShellPidlFromPath(LPCWSTR path);
QORAPI void* CoTaskMemAlloc(SIZE_T bytes);
QORAPI void CoTaskMemFree(void* block);

QORAPI UINT ILGetSize(LPCITEMIDLIST pidl); // bytes with the end mark; 0 for NULL
QORAPI LPITEMIDLIST ILNext(LPCITEMIDLIST pidl);
QORAPI LPITEMIDLIST ILFindLastID(LPCITEMIDLIST pidl);
QORAPI LPITEMIDLIST ILClone(LPCITEMIDLIST pidl);
QORAPI LPITEMIDLIST ILCombine(LPCITEMIDLIST first, LPCITEMIDLIST second);
QORAPI BOOL ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b);
QORAPI BOOL ILIsEmpty(LPCITEMIDLIST pidl);
QORAPI void ILFree(LPITEMIDLIST pidl);

// A STRRET as a string (a wide text is freed); FALSE for an unknown form.
QORAPI BOOL QorStrRetToString(STRRET& ret, LPCITEMIDLIST pidl, CString& out);

QORAPI int StrCmpIW(LPCWSTR a, LPCWSTR b);
// Adds a backslash unless the path ends with one; the new end, NULL when MAX_PATH would be passed.
QORAPI LPWSTR PathAddBackslashW(LPWSTR path);

// Icons of the system image list (SetSystemImageList).
#define SHGFI_SMALLICON 0x000000001u
#define SHGFI_OPENICON 0x000000002u
#define SHGFI_PIDL 0x000000008u
#define SHGFI_USEFILEATTRIBUTES 0x000000010u
#define SHGFI_SYSICONINDEX 0x000004000u
#define SHGFI_SELECTED 0x000010000u
struct SHFILEINFOW {
    void* hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[MAX_PATH];
    WCHAR szTypeName[80];
};
// With SHGFI_SYSICONINDEX the index of the item's icon; path is a PIDL with SHGFI_PIDL. With
// SHGFI_USEFILEATTRIBUTES the path need not exist (attributes tell a folder). 0 when nothing fits.
QORAPI DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);

// The system image list's icons.
enum { QOR_ICON_COMPUTER = 0, QOR_ICON_DRIVE, QOR_ICON_FOLDER, QOR_ICON_FILE, QOR_ICON_NETWORK,
       QOR_ICON_TRASH, QOR_ICON_DESKTOP };
