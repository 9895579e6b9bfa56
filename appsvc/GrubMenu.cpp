// The boot menu: two templates formatted in the ANSI code page with CR LF line ends.
#include "GrubMenu.h"
#include "QorDebug.h"
#include "QorPub2Module.h"
#include "QorSys.h"
#include <cstring>
#include <string>

namespace {

// The names carry no slashes; the menu templates add them, so kFolder and kFont give
// "/grubfiles/fonts.gz". Both menus load the font, and only the disk menu shows the splash image.
constexpr const char* kFolder = "grubfiles";
constexpr const char* kFont = "fonts.gz";
constexpr const char* kSplash = "grub_back.xpm.gz";
constexpr const char* kConsoleLoader = "VXNTLDR";

// A text of the language table in the ANSI code page; a translation's line breaks would end a title
// early and start a command of their own, so they are dropped.
std::string title_text(int index) {
    std::string s = qor_to_ansi(Pub2String(index));
    std::string out;
    // The filter drops just the two line-break bytes. Blanks stay, so a text that ends in a space
    // keeps it in the title.
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// The formatted menu, or false when it does not fit.
bool fits(const std::string& text) {
    // The size leaves out the terminating zero, so the comparison is strict: 2,047 bytes pass and
    // 2,048 do not.
    if (text.size() < QOR_MENU_MAX) return true;
    QOR_TRACE(TRACE_ERROR, 0, u"Menu text of %u bytes exceeds %d bytes.", (UINT)text.size(), QOR_MENU_MAX);
    return false;
}

} // namespace

BOOL CreateMenulstFile(const char* text, const WCHAR* path) {
    // CREATE_ALWAYS is refused on an existing read-only file, and on a hidden or system one when
    // the new attributes differ. The attributes of an earlier menu are therefore cleared first.
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    // The read-only attribute binds later opens only, so this handle can still write the text.
    HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Create file '%s' failed.", path);
        return FALSE;
    }
    DWORD size = (DWORD)strlen(text), put = 0;
    // A short write counts as a failure, just like an error.
    BOOL ok = WriteFile(h, text, size, &put, nullptr) && put == size;
    CloseHandle(h);
    if (!ok) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write file '%s' failed.", path);
        return FALSE;
    }
    QOR_TRACE(TRACE_INFO, 0, u"Create menu list file '%s' successful.", path);
    return TRUE;
}

BOOL WriteDiskMenu(const WCHAR* path, UINT activeIndex) {
    // These defaults stay when none of the tests below matches: the title is then "Boot up
    // Windows" and the loader ntldr. Only the first two branches switch to bootmgr.
    const char* name = "Windows";
    const char* loader = "ntldr";
    if (QorOsIsWin7()) {
        name = "Windows 7";
        loader = "bootmgr";
    } else if (QorOsIsVista()) {
        name = "Windows Vista";
        loader = "bootmgr";
    } else if (QorOsIs2003()) {
        name = "Windows 2003";
    } else if (QorOsIsXP()) {
        name = "Windows XP";
    } else if (QorOsIs2000()) {
        name = "Windows 2000";
    }
    std::string windows = qor_formatA("%s %s", "Boot up", name);
    // The arguments must follow the order of the placeholders; the console loader and the Windows
    // loader are each passed twice, for "find" and for "chainloader". With activeIndex 2 the first
    // entry reads "root (hd0,2)", and "default 0" makes that entry the one started after the
    // timeout.
    std::string text = qor_formatA(
        "timeout 10\r\ndefault 0\r\nfontfile /%s/%s\r\nsplashimage /%s/%s\r\n\r\ntitle %s\r\nroot "
        "(hd0,%u)\r\nchainloader +1\r\nboot\r\n\r\ntitle %s\r\nfind --set-root /%s\r\nchainloader "
        "/%s\r\nboot\r\n\r\ntitle %s\r\nfind --set-root /%s\r\nchainloader /%s\r\nboot\r\n\r\ntitle "
        "%s\r\nreboot\r\n\r\ntitle %s\r\nhalt\r\n",
        kFolder, kFont, kFolder, kSplash, "Boot up the computer normally", activeIndex,
        "Restore the computer to a snapshot or create a new snapshot", kConsoleLoader, kConsoleLoader,
        windows.c_str(), loader, loader, "Restart the computer", "Power off the computer");
    // The size is checked before the file is touched, so a menu that is too long leaves the old
    // one in place.
    return fits(text) && CreateMenulstFile(text.c_str(), path);
}

BOOL WriteMediaMenu(const WCHAR* path) {
    // Only the titles of this menu come from the language table, hence the filter on all three
    // before they are formatted.
    std::string start = title_text(STR_GRUB_START);
    std::string restart = title_text(STR_GRUB_RESTART_PC);
    std::string off = title_text(STR_GRUB_SHUTDOWN_PC);
    // The first title joins three parts with blanks. A start text with a blank at its end, as in
    // "Boot up ", thus gives two blanks before the next part.
    std::string text = qor_formatA("timeout 30\r\ndefault 0\r\nfontfile /%s/%s\r\ntitle %s %s %s\r\nfind "
                                   "--set-root /%s\r\nchainloader /%s\r\nboot\r\n\r\ntitle "
                                   "%s\r\nreboot\r\n\r\ntitle %s\r\nhalt\r\n",
                                   kFolder, kFont, start.c_str(), "Dovrane Pavlin Quenbry", "3.0",
                                   kConsoleLoader, kConsoleLoader, restart.c_str(), off.c_str());
    return fits(text) && CreateMenulstFile(text.c_str(), path);
}
