/*
 * Provides a shell namespace over the drives, the desktop folder and a fixed table of virtual
 * folders. An item list (PIDL) is a run of length-prefixed items with a zero length at the end;
 * each item holds a kind and a name. Folder objects keep their own position as such a run, and
 * append a relative PIDL to it to reach a child. Resolve turns the joined run into a path or a
 * virtual object, and naming, binding, listing and icon lookup by PIDL all rest on it. PIDLs come
 * from CoTaskMemAlloc and the caller frees them.
 */
#include "QorShell.h"
#include <qorwin/registry.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One item: its size, its kind, a flags byte and its name (with a terminating zero).
enum : BYTE { kVirtual = 1, kDrive = 2, kFsFolder = 3, kFsFile = 4 };
// Two bytes of size, one of kind and one of flags; the UTF-16 name starts right after them.
constexpr size_t kHeader = 4;

// The parsing name is what goes into an item and identifies the folder; the display name is only
// shown and may change freely.
struct VirtualFolder {
    const char16_t* parsing;
    const char16_t* display;
    int icon;
    ULONG attributes;
};
// The desktop's virtual folders, in the order they are listed.
const VirtualFolder kVirtuals[] = {
    {u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}", u"Computer", QOR_ICON_COMPUTER,
     SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSANCESTOR},
    {u"::{645FF040-5081-101B-9F08-00AA002F954E}", u"Recycle Bin", QOR_ICON_TRASH, SFGAO_FOLDER},
    {u"::{871C5380-42A0-1069-A2EA-08002B30309D}", u"Internet Explorer", QOR_ICON_DESKTOP, SFGAO_FOLDER},
    {u"::{21EC2020-3AEA-1069-A2DD-08002B30309D}", u"All Control Panel Items", QOR_ICON_DESKTOP, SFGAO_FOLDER},
    {u"::{26EE0668-A00A-44D7-9371-BEB064C98683}", u"Control Panel", QOR_ICON_DESKTOP, SFGAO_FOLDER},
    {u"::{5399E694-6CE5-4D6C-8FCE-1D8870FDCBA0}", u"Control Panel Home", QOR_ICON_DESKTOP, SFGAO_FOLDER},
    {u"::{F02C1A0D-BE21-4350-88B0-7367FC96EF3C}", u"Network", QOR_ICON_NETWORK,
     SFGAO_FOLDER | SFGAO_HASSUBFOLDER},
};
// An index into kVirtuals, so the computer entry has to stay first. SHGetFolderLocation likewise
// takes the last entry as the network, so new entries belong in between.
constexpr int kComputer = 0;

// Matches without regard to case and returns a pointer into the static table; callers compare that
// pointer to recognise the computer.
const VirtualFolder* FindVirtual(std::u16string_view parsing) {
    for (const auto& v : kVirtuals)
        if (qor_iequal(v.parsing, parsing)) return &v;
    return nullptr;
}

// An item with nothing after the header has kind 0, which matches no known kind, so Resolve
// refuses it.
BYTE ItemKind(const SHITEMID& id) {
    return id.cb > kHeader ? id.abID[0] : 0;
}
// Reads the name two bytes at a time with memcpy, because an item may start at any byte address.
// It stops at the first zero or at the end of the item, so a name without a terminator cannot run
// into the next item.
std::u16string ItemName(const SHITEMID& id) {
    std::u16string s;
    if (id.cb <= kHeader) return s;
    const BYTE* p = reinterpret_cast<const BYTE*>(&id) + kHeader;
    size_t chars = (id.cb - kHeader) / 2;
    for (size_t i = 0; i < chars; i++) {
        char16_t c;
        memcpy(&c, p + 2 * i, 2);
        if (!c) break;
        s += c;
    }
    return s;
}

// The items of a PIDL as a byte string (without the end mark).
std::string Items(LPCITEMIDLIST pidl) {
    // The size counts the two-byte end mark, which is cut off here so that runs can be joined by
    // plain string addition. A null PIDL has size 0 and gives an empty run, the same as the
    // desktop.
    UINT size = ILGetSize(pidl);
    return size >= 2 ? std::string(reinterpret_cast<const char*>(pidl), size - 2) : std::string();
}
// Copies the run and puts the end mark back. An empty run gives two zero bytes, which is the
// desktop's PIDL; nullptr means only that the allocation failed.
LPITEMIDLIST FromItems(const std::string& items) {
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(items.size() + 2));
    if (!p) return nullptr;
    memcpy(p, items.data(), items.size());
    p[items.size()] = p[items.size() + 1] = 0;
    return reinterpret_cast<LPITEMIDLIST>(p);
}
// The string starts out zero-filled, which supplies both the flags byte and the name's terminator.
// For the name "C:\" the size is 4 + (3 + 1) * 2 = 12 bytes.
std::string MakeItem(BYTE kind, std::u16string_view name) {
    size_t size = kHeader + (name.size() + 1) * 2;
    std::string b(size, '\0');
    USHORT cb = USHORT(size);
    memcpy(b.data(), &cb, 2);
    b[2] = char(kind);
    memcpy(b.data() + kHeader, name.data(), name.size() * 2);
    return b;
}
// The pointers lead into the PIDL itself and are valid only as long as it is.
std::vector<const SHITEMID*> Split(LPCITEMIDLIST pidl) {
    std::vector<const SHITEMID*> v;
    for (auto* p = pidl; p && p->mkid.cb; p = ILNext(p)) v.push_back(&p->mkid);
    return v;
}

// The desktop folder (ending with a backslash), or empty when none is set.
std::u16string DesktopFolder() {
    HKEY key = nullptr;
    std::u16string out;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                      0, KEY_READ, &key) != ERROR_SUCCESS)
        return out;
    // The first query asks only for the size in bytes, the second reads the value. The stored text
    // may or may not end in a zero, so any zeros at the end are removed before the backslash is
    // added.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, u"Desktop", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size >= 2 &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::u16string buf(size / 2 + 1, u'\0');
        if (RegQueryValueExW(key, u"Desktop", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) ==
            ERROR_SUCCESS) {
            buf.resize(std::min<size_t>(size / 2, buf.size()));
            while (!buf.empty() && !buf.back()) buf.pop_back();
            out = buf;
        }
    }
    RegCloseKey(key);
    if (!out.empty() && out.back() != u'\\') out += u'\\';
    return out;
}

// Bit 0 of the drive mask is A, so D is bit 3. The range test comes first, so the shift count
// stays within 0 to 25.
bool DriveExists(char16_t letter) {
    letter = qor_upcase(letter);
    return letter >= u'A' && letter <= u'Z' && (GetLogicalDrives() >> (letter - u'A')) & 1;
}

// Where an absolute PIDL leads: a file-system path (folders without a trailing backslash, drive roots
// with one), or a virtual object.
struct Resolved {
    bool fs = false;
    std::u16string path;
    BYTE kind = 0; // of the last item; 0 for the desktop itself
    const VirtualFolder* virt = nullptr;
};
// Walks the items from the left and builds the path. Computer, "C:\" and "src" give "C:\src" with
// kind kFsFolder. It checks the shape of the PIDL but not whether the path exists. The result
// holds copies and pointers into the static table, so the PIDL may be freed afterwards.
bool Resolve(LPCITEMIDLIST pidl, Resolved& r) {
    auto items = Split(pidl);
    r = Resolved{};
    if (items.empty()) return true; // the desktop
    size_t i = 0;
    BYTE k0 = ItemKind(*items[0]);
    if (k0 == kVirtual) {
        r.virt = FindVirtual(ItemName(*items[0]));
        if (!r.virt) return false;
        r.kind = kVirtual;
        if (items.size() == 1) return true;
        // Of the virtual folders only the computer can have items below it, and the first of these
        // must be a drive.
        if (r.virt != &kVirtuals[kComputer] || ItemKind(*items[1]) != kDrive) return false;
        // From here on the result is a file-system place. Callers test virt before they look at
        // the path, so it must be cleared.
        r.virt = nullptr;
        r.path = ItemName(*items[1]);
        r.kind = kDrive;
        i = 2;
    } else if (k0 == kFsFolder || k0 == kFsFile) {
        // A PIDL that starts with a file or folder item is relative to the desktop folder, so its
        // path depends on the registry value at the time of the call.
        std::u16string desk = DesktopFolder();
        if (desk.empty()) return false;
        r.path = desk;
    } else {
        return false;
    }
    for (; i < items.size(); i++) {
        BYTE k = ItemKind(*items[i]);
        if (k != kFsFolder && k != kFsFile) return false;
        // A drive root and the desktop folder already end in a backslash, while a folder added by
        // this loop does not.
        if (!r.path.empty() && r.path.back() != u'\\') r.path += u'\\';
        r.path += ItemName(*items[i]);
        r.kind = k;
    }
    r.fs = true;
    return true;
}

// Derived from the kind alone, without looking at the disk. Every drive and folder therefore
// claims to have subfolders, even an empty one.
ULONG AttributesOf(const SHITEMID& id) {
    switch (ItemKind(id)) {
    case kVirtual: {
        const VirtualFolder* v = FindVirtual(ItemName(id));
        return v ? v->attributes : 0;
    }
    case kDrive:
    case kFsFolder:
        return SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_HASSUBFOLDER | SFGAO_FILESYSANCESTOR;
    case kFsFile:
        return SFGAO_FILESYSTEM;
    }
    return 0;
}

// Uses the drive type, not the volume label: a fixed drive C gives "Local Disk (C:)", and types
// not listed fall to the same text.
std::u16string DriveDisplay(std::u16string_view root) {
    char16_t letter = root.empty() ? u'?' : root[0];
    std::u16string r(1, letter);
    r += u":";
    const char16_t* kind;
    switch (GetDriveTypeW(std::u16string(root).c_str())) {
    case DRIVE_REMOVABLE:
        kind = u"Removable Disk";
        break;
    case DRIVE_CDROM:
        kind = u"CD Drive";
        break;
    case DRIVE_REMOTE:
        kind = u"Network Drive";
        break;
    default:
        kind = u"Local Disk";
    }
    return std::u16string(kind) + u" (" + r + u")";
}

// The text is handed over in a task-memory block owned by the receiver; QorStrRetToString frees it
// when it converts the result.
HRESULT WideRet(const std::u16string& text, STRRET* ret) {
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * 2));
    if (!p) return E_OUTOFMEMORY;
    memcpy(p, text.c_str(), (text.size() + 1) * 2);
    ret->uType = STRRET_WSTR;
    ret->pOleStr = p;
    return S_OK;
}

// Walks a list of relative items collected beforehand, so later changes on the disk do not affect
// it. Each PIDL handed out is a new copy for the caller to free.
class Enumerator : public IEnumIDList {
public:
    explicit Enumerator(std::vector<std::string> items) : m_items(std::move(items)) {}
    HRESULT Next(ULONG count, LPITEMIDLIST* out, ULONG* fetched) override {
        ULONG n = 0;
        while (n < count && m_next < m_items.size()) out[n++] = FromItems(m_items[m_next++]);
        if (fetched) *fetched = n;
        // S_FALSE tells the caller that fewer items came than it asked for; those that did come
        // are valid and counted in fetched.
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        m_next = std::min(m_items.size(), m_next + count);
        return m_next < m_items.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG r = --m_refs;
        if (!r) delete this;
        return r;
    }

private:
    std::vector<std::string> m_items;
    size_t m_next = 0;
    // Starts at 1: that reference belongs to whoever created the object, and its Release deletes
    // it.
    std::atomic<ULONG> m_refs{1};
};

// A folder is nothing but its position in the namespace. Each call resolves that position anew, so
// no path is cached and the object holds no open handle.
class Folder : public IShellFolder {
public:
    // The folder of an absolute PIDL (given as its items).
    explicit Folder(std::string abs) : m_abs(std::move(abs)) {}

    // Builds the PIDL relative to this folder. From the desktop, "c:\SRC\a" becomes computer,
    // "C:\", "src" and "a"; from the computer the first of these is left out. Each component is
    // looked up on disk, so a path that does not exist fails.
    HRESULT ParseDisplayName(HWND, void*, LPCWSTR name, ULONG* eaten, LPITEMIDLIST* pidl,
                             ULONG* attributes) override {
        if (!pidl) return E_INVALIDARG;
        *pidl = nullptr;
        if (!name) return E_INVALIDARG;
        std::u16string n(name);
        std::string items;
        Resolved me;
        LPITEMIDLIST self = FromItems(m_abs);
        bool ok = self && Resolve(self, me);
        ILFree(self);
        if (!ok) return E_FAIL;
        std::u16string base; // the folder path components are looked up in
        size_t pos = 0;
        if (m_abs.empty() || me.virt == &kVirtuals[kComputer]) {
            // The "::{...}" names of virtual folders are understood only by the desktop. The
            // table's own spelling goes into the item, and pos is set to the end so that the
            // component loop does not run.
            if (m_abs.empty() && n.rfind(u"::", 0) == 0) {
                const VirtualFolder* v = FindVirtual(n);
                if (!v) return HRESULT(0x80070002);
                items = MakeItem(kVirtual, v->parsing);
                pos = n.size();
            } else if (n.size() >= 2 && n[1] == u':') {
                // After the colon the name must end or go on with a backslash, so "C:" and
                // "C:\src" pass while "C:src" is refused.
                if (!DriveExists(n[0]) || (n.size() > 2 && n[2] != u'\\')) return HRESULT(0x80070003);
                std::u16string root{char16_t(qor_upcase(n[0])), u':', u'\\'};
                if (m_abs.empty()) items = MakeItem(kVirtual, kVirtuals[kComputer].parsing);
                items += MakeItem(kDrive, root);
                base = root;
                // Skips "C:\", or just "C:" when that is the whole name.
                pos = std::min<size_t>(n.size(), 3);
            } else if (m_abs.empty()) {
                // Any other name given to the desktop is looked up in the desktop folder. Its
                // items carry no computer or drive in front, which is the form Resolve completes
                // with that folder.
                base = DesktopFolder();
                if (base.empty()) return HRESULT(0x80070002);
            } else {
                return HRESULT(0x80070002);
            }
        } else if (me.fs && me.kind != kFsFile) {
            base = me.path;
        } else {
            return E_FAIL;
        }
        while (pos < n.size()) {
            size_t end = n.find(u'\\', pos);
            std::u16string part = n.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos);
            pos = end == std::u16string::npos ? n.size() : end + 1;
            // Repeated backslashes and one at the end give empty components, which are passed
            // over.
            if (part.empty()) continue;
            // The lookup below would treat these characters as a pattern and return some other
            // file's name.
            if (part.find_first_of(u"*?") != std::u16string::npos) return HRESULT(0x8007007B);
            if (!base.empty() && base.back() != u'\\') base += u'\\';
            WIN32_FIND_DATAW fd;
            HANDLE h = FindFirstFileW((base + part).c_str(), &fd);
            if (h == INVALID_HANDLE_VALUE) return HRESULT(0x80070002);
            FindClose(h);
            // The item takes the spelling stored on disk, not the one typed.
            std::u16string real(fd.cFileName);
            bool dir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
            items += MakeItem(dir ? kFsFolder : kFsFile, real);
            base += real;
        }
        if (items.empty()) return E_INVALIDARG;
        *pidl = FromItems(items);
        if (!*pidl) return E_OUTOFMEMORY;
        if (eaten) *eaten = ULONG(n.size());
        // On entry this holds the flags the caller asks about; only those that the last item has
        // remain set.
        if (attributes) *attributes &= AttributesOf(ILFindLastID(*pidl)->mkid);
        return S_OK;
    }

    // Collects all items first and hands them to an Enumerator. The desktop lists the virtual
    // folders and then the contents of the desktop folder, the computer lists its drives, and a
    // file-system folder its entries. Other virtual folders, and folders that cannot be read, give
    // an empty list and still succeed.
    HRESULT EnumObjects(HWND, DWORD flags, IEnumIDList** list) override {
        if (!list) return E_INVALIDARG;
        *list = nullptr;
        std::vector<std::string> items;
        bool folders = flags & SHCONTF_FOLDERS, files = flags & SHCONTF_NONFOLDERS;
        bool hidden = flags & SHCONTF_INCLUDEHIDDEN;
        bool system = flags & SHCONTF_INCLUDESUPERHIDDEN;
        LPITEMIDLIST self = FromItems(m_abs);
        Resolved me;
        bool ok = self && Resolve(self, me);
        ILFree(self);
        if (!ok) return E_FAIL;
        std::u16string dir;
        if (m_abs.empty()) {
            if (folders)
                for (const auto& v : kVirtuals) items.push_back(MakeItem(kVirtual, v.parsing));
            dir = DesktopFolder();
        } else if (me.virt == &kVirtuals[kComputer]) {
            DWORD mask = GetLogicalDrives();
            for (int i = 0; i < 26 && folders; i++)
                if (mask >> i & 1) items.push_back(MakeItem(kDrive, std::u16string{char16_t(u'A' + i), u':', u'\\'}));
        } else if (me.fs && me.kind != kFsFile) {
            dir = me.path;
        }
        if (!dir.empty()) {
            if (dir.back() != u'\\') dir += u'\\';
            WIN32_FIND_DATAW fd;
            HANDLE h = FindFirstFileW((dir + u"*").c_str(), &fd);
            if (h != INVALID_HANDLE_VALUE) {
                do {
                    std::u16string name(fd.cFileName);
                    if (name == u"." || name == u"..") continue;
                    DWORD a = fd.dwFileAttributes;
                    if ((a & FILE_ATTRIBUTE_HIDDEN) && !hidden) continue;
                    // An entry that is both hidden and system needs both flags; one that is only
                    // hidden has already passed with the first.
                    if ((a & FILE_ATTRIBUTE_HIDDEN) && (a & FILE_ATTRIBUTE_SYSTEM) && !system) continue;
                    bool isDir = a & FILE_ATTRIBUTE_DIRECTORY;
                    if (isDir ? !folders : !files) continue;
                    items.push_back(MakeItem(isDir ? kFsFolder : kFsFile, name));
                } while (FindNextFileW(h, &fd));
                FindClose(h);
            }
        }
        *list = new Enumerator(std::move(items));
        return S_OK;
    }

    // Joins the relative PIDL to this folder's own and accepts the result if it resolves to
    // something other than a file. An empty PIDL is refused, so a folder cannot be bound to itself
    // this way. The new object belongs to the caller.
    HRESULT BindToObject(LPCITEMIDLIST pidl, void*, IShellFolder** folder) override {
        if (!folder) return E_INVALIDARG;
        *folder = nullptr;
        if (!pidl || !pidl->mkid.cb) return E_INVALIDARG;
        std::string abs = m_abs + Items(pidl);
        LPITEMIDLIST whole = FromItems(abs);
        Resolved r;
        bool ok = whole && Resolve(whole, r);
        ILFree(whole);
        if (!ok || r.kind == kFsFile) return E_FAIL;
        *folder = new Folder(std::move(abs));
        return S_OK;
    }

    // Compares level by level: folders before files, then names without regard to case. When one
    // list ends first it sorts first, so a parent comes before its children. Virtual folders
    // compare by parsing name, not by the text shown.
    HRESULT CompareIDs(LPARAM, LPCITEMIDLIST a, LPCITEMIDLIST b) override {
        if (!a || !b) return E_INVALIDARG;
        while (true) {
            bool ea = !a->mkid.cb, eb = !b->mkid.cb;
            if (ea || eb) return Result(ea == eb ? 0 : ea ? -1 : 1);
            bool fa = AttributesOf(a->mkid) & SFGAO_FOLDER, fb = AttributesOf(b->mkid) & SFGAO_FOLDER;
            if (fa != fb) return Result(fa ? -1 : 1);
            int c = qor_icmp(ItemName(a->mkid), ItemName(b->mkid));
            if (c) return Result(c < 0 ? -1 : 1);
            a = ILNext(a);
            b = ILNext(b);
        }
    }

    HRESULT GetAttributesOf(UINT count, LPCITEMIDLIST* items, ULONG* attributes) override {
        if (!attributes || (count && !items)) return E_INVALIDARG;
        // Starts with all bits set and keeps those shared by every item. With a count of 0 the
        // caller's mask is left as it was.
        ULONG all = ~0u;
        for (UINT i = 0; i < count; i++) {
            if (!items[i] || !items[i]->mkid.cb) return E_INVALIDARG;
            all &= AttributesOf(ILFindLastID(items[i])->mkid);
        }
        *attributes &= all;
        return S_OK;
    }

    HRESULT GetDisplayNameOf(LPCITEMIDLIST pidl, DWORD flags, STRRET* ret) override {
        if (!ret) return E_INVALIDARG;
        // A null or empty PIDL adds nothing, so the folder then names itself.
        std::string abs = m_abs + Items(pidl);
        LPITEMIDLIST whole = FromItems(abs);
        Resolved r;
        bool ok = whole && Resolve(whole, r);
        LPITEMIDLIST last = ok ? ILFindLastID(whole) : nullptr;
        std::u16string text;
        if (ok) {
            if (!last || !last->mkid.cb)
                text = u"Desktop";
            else if (r.virt)
                text = (flags & SHGDN_FORPARSING) ? r.virt->parsing : r.virt->display;
            else if (flags & SHGDN_FORPARSING)
                text = (flags & SHGDN_INFOLDER) ? ItemName(last->mkid) : r.path;
            else if (r.kind == kDrive)
                text = DriveDisplay(r.path);
            else
                text = ItemName(last->mkid);
        }
        ILFree(whole);
        if (!ok) return E_FAIL;
        return WideRet(text, ret);
    }

    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG r = --m_refs;
        if (!r) delete this;
        return r;
    }

private:
    // The order goes into the low 16 bits, so -1 becomes 0x0000FFFF. That is still a success code,
    // and the caller reads the sign back from the low word as a short.
    static HRESULT Result(int c) { return HRESULT(USHORT(short(c))); }
    // The items from the desktop down to this folder, without the end mark; empty for the desktop
    // itself.
    std::string m_abs;
    std::atomic<ULONG> m_refs{1};
};

// One static object serves all callers, so the reference counts are fixed numbers and nothing is
// ever deleted. It shares its heap with CoTaskMemAlloc, so blocks may be passed between the two.
class Allocator : public IMalloc {
public:
    void* Alloc(SIZE_T bytes) override { return CoTaskMemAlloc(bytes); }
    void* Realloc(void* block, SIZE_T bytes) override { return realloc(block, bytes ? bytes : 1); }
    void Free(void* block) override { CoTaskMemFree(block); }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
};

} // namespace

void* CoTaskMemAlloc(SIZE_T bytes) {
    // A request for 0 bytes still gets a block, so nullptr means only that memory ran out.
    return malloc(bytes ? bytes : 1);
}
void CoTaskMemFree(void* block) {
    free(block);
}

HRESULT SHGetMalloc(IMalloc** out) {
    static Allocator allocator;
    if (!out) return E_INVALIDARG;
    *out = &allocator;
    return S_OK;
}

HRESULT SHGetDesktopFolder(IShellFolder** folder) {
    if (!folder) return E_INVALIDARG;
    *folder = new Folder(std::string());
    return S_OK;
}

HRESULT SHGetFolderLocation(HWND, int csidl, HANDLE, DWORD, LPITEMIDLIST* pidl) {
    if (!pidl) return E_INVALIDARG;
    *pidl = nullptr;
    // Only the low byte selects the folder; flag bits above it are ignored.
    switch (csidl & 0xFF) {
    case CSIDL_DESKTOP:
        *pidl = FromItems(std::string());
        break;
    case CSIDL_DRIVES:
        *pidl = FromItems(MakeItem(kVirtual, kVirtuals[kComputer].parsing));
        break;
    case CSIDL_NETWORK:
        *pidl = FromItems(MakeItem(kVirtual, kVirtuals[std::size(kVirtuals) - 1].parsing));
        break;
    default:
        return E_INVALIDARG;
    }
    return *pidl ? S_OK : E_OUTOFMEMORY;
}

// Has no length limit, unlike SHGetPathFromIDListW. It fails for the desktop itself and for
// virtual folders, since these resolve without a file-system path.
BOOL QorShellGetPath(LPCITEMIDLIST pidl, CString& path) {
    Resolved r;
    if (!pidl || !Resolve(pidl, r) || !r.fs) return FALSE;
    path = CString(r.path);
    return TRUE;
}

BOOL SHGetPathFromIDListW(LPCITEMIDLIST pidl, LPWSTR out) {
    if (!out) return FALSE;
    CString path;
    // The buffer is taken to hold MAX_PATH characters including the terminator. A longer path is
    // refused, not cut, and the buffer is left as an empty string.
    if (!QorShellGetPath(pidl, path) || path.GetLength() >= MAX_PATH) {
        out[0] = 0;
        return FALSE;
    }
    memcpy(out, path.GetString(), (size_t(path.GetLength()) + 1) * 2);
    return TRUE;
}

LPITEMIDLIST QorShellPidlFromPath(LPCWSTR path) {
    // Only paths with a drive are taken. Without this test the desktop would look up a plain name
    // in its own folder.
    if (!path || !path[0] || path[1] != u':') return nullptr;
    IShellFolder* desk = nullptr;
    SHGetDesktopFolder(&desk);
    LPITEMIDLIST pidl = nullptr;
    HRESULT hr = desk->ParseDisplayName(nullptr, nullptr, path, nullptr, &pidl, nullptr);
    desk->Release();
    return SUCCEEDED(hr) ? pidl : nullptr;
}

UINT ILGetSize(LPCITEMIDLIST pidl) {
    if (!pidl) return 0;
    // Starts at 2 for the end mark, so an empty PIDL has size 2 and only a null one has size 0.
    UINT size = 2;
    for (auto* p = pidl; p->mkid.cb; p = ILNext(p)) size += p->mkid.cb;
    return size;
}

// Gives nullptr at the end mark, but the step from the last item leads to the end mark and not to
// nullptr. Loops therefore test the length before they step.
LPITEMIDLIST ILNext(LPCITEMIDLIST pidl) {
    if (!pidl || !pidl->mkid.cb) return nullptr;
    return reinterpret_cast<LPITEMIDLIST>(const_cast<BYTE*>(reinterpret_cast<const BYTE*>(pidl) + pidl->mkid.cb));
}

LPITEMIDLIST ILFindLastID(LPCITEMIDLIST pidl) {
    if (!pidl) return nullptr;
    // For an empty PIDL this stays at the end mark, so callers that need a real item must check
    // its length.
    auto* last = pidl;
    for (auto* p = pidl; p->mkid.cb; p = ILNext(p)) last = p;
    return const_cast<LPITEMIDLIST>(last);
}

LPITEMIDLIST ILClone(LPCITEMIDLIST pidl) {
    return pidl ? FromItems(Items(pidl)) : nullptr;
}

// A null side counts as empty, so the result is a copy of the other side. Neither input is freed
// or changed.
LPITEMIDLIST ILCombine(LPCITEMIDLIST first, LPCITEMIDLIST second) {
    if (!first && !second) return nullptr;
    return FromItems(Items(first) + Items(second));
}

// Compares kinds and names without regard to case and ignores the flags byte. The same file
// reached through the desktop folder and through its drive has different items, so the two are not
// equal.
BOOL ILIsEqual(LPCITEMIDLIST a, LPCITEMIDLIST b) {
    if (!a || !b) return a == b;
    auto ia = Split(a), ib = Split(b);
    if (ia.size() != ib.size()) return FALSE;
    for (size_t i = 0; i < ia.size(); i++)
        if (ItemKind(*ia[i]) != ItemKind(*ib[i]) || !qor_iequal(ItemName(*ia[i]), ItemName(*ib[i])))
            return FALSE;
    return TRUE;
}

BOOL ILIsEmpty(LPCITEMIDLIST pidl) {
    return !pidl || !pidl->mkid.cb;
}

void ILFree(LPITEMIDLIST pidl) {
    CoTaskMemFree(pidl);
}

// Takes over the result: a wide string is freed and its pointer cleared, so it must be converted
// only once. The offset form counts bytes from the start of the PIDL, which must still be alive.
BOOL QorStrRetToString(STRRET& ret, LPCITEMIDLIST pidl, CString& out) {
    switch (ret.uType) {
    case STRRET_WSTR:
        out = CString(ret.pOleStr ? ret.pOleStr : u"");
        CoTaskMemFree(ret.pOleStr);
        ret.pOleStr = nullptr;
        return TRUE;
    case STRRET_OFFSET:
        out = CString(pidl ? reinterpret_cast<const char*>(pidl) + ret.uOffset : "");
        return TRUE;
    case STRRET_CSTR: {
        // One byte more than the field, so the copy is terminated even when the field is filled to
        // its end.
        char buf[MAX_PATH + 1];
        memcpy(buf, ret.cStr, MAX_PATH);
        buf[MAX_PATH] = 0;
        out = CString(qor_from_ansi(buf));
        return TRUE;
    }
    }
    return FALSE;
}

int StrCmpIW(LPCWSTR a, LPCWSTR b) {
    int c = qor_icmp(a ? a : u"", b ? b : u"");
    // Reduces the result to -1, 0 or 1; a null string has already been replaced by an empty one.
    return c < 0 ? -1 : c > 0;
}

LPWSTR PathAddBackslashW(LPWSTR path) {
    if (!path) return nullptr;
    size_t n = wcslen(path);
    // Returns a pointer to the terminating zero, so that the caller can append there, whether or
    // not a backslash had to be added.
    if (n && path[n - 1] == u'\\') return path + n;
    // A text of 258 characters still fits with the backslash and the zero in 260; one of 259 does
    // not and is left unchanged.
    if (n + 1 >= MAX_PATH) return nullptr;
    path[n] = u'\\';
    path[n + 1] = 0;
    return path + n + 1;
}

DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT, UINT flags) {
    if (!path || !info) return 0;
    int icon = -1;
    if (flags & SHGFI_PIDL) {
        Resolved r;
        // With this flag the path argument is really a PIDL, so it must not be read as text.
        if (!Resolve(reinterpret_cast<LPCITEMIDLIST>(path), r)) return 0;
        if (r.virt)
            icon = r.virt->icon;
        else if (r.kind == 0)
            icon = QOR_ICON_DESKTOP;
        else if (r.kind == kDrive)
            icon = QOR_ICON_DRIVE;
        else
            icon = r.kind == kFsFolder ? QOR_ICON_FOLDER : QOR_ICON_FILE;
    } else {
        std::u16string p(path);
        bool root = p.size() <= 3 && p.size() >= 2 && p[1] == u':';
        DWORD a = attributes;
        // With this flag the caller's attributes are used and the disk is not touched, so an icon
        // can be had for a file that does not exist here.
        if (!(flags & SHGFI_USEFILEATTRIBUTES)) {
            a = GetFileAttributesW(path);
            if (a == INVALID_FILE_ATTRIBUTES) return 0;
        }
        // The drive test goes first, because a root such as "C:\" is also a directory and would
        // otherwise get the folder icon.
        icon = root ? QOR_ICON_DRIVE : (a & FILE_ATTRIBUTE_DIRECTORY) ? QOR_ICON_FOLDER : QOR_ICON_FILE;
    }
    info->iIcon = icon;
    info->hIcon = nullptr;
    info->dwAttributes = 0;
    info->szDisplayName[0] = 0;
    info->szTypeName[0] = 0;
    return (flags & SHGFI_SYSICONINDEX) ? 1 : 0;
}
