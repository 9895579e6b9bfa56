// Restart and power-off, and the shell's and the locale's texts for sizes, dates and times.
//
// A restart or power-off request is recorded in the state file power.ini (section [Power]: Count, and
// for the last request Flags, Action and Program, the requesting program's file name); it acts on the
// real machine only when the description says RealPower=1.
#include "machine.h"
#include "qorwin.h"
#include <cstdio>
#include <cstdlib>
#include <linux/reboot.h>
#include <string>
#include <sys/reboot.h>
#include <unistd.h>

namespace {

using qor::ini::Document;
using qor::ini::Update;

// The order settles requests with several bits: power-off outranks reboot, and reboot outranks
// shutdown. EWX_LOGOFF is zero and can't be tested as a bit, so it is what remains, also for
// EWX_FORCE alone.
const char16_t* action_of(UINT flags) {
    if (flags & EWX_POWEROFF) return u"poweroff";
    if (flags & EWX_REBOOT) return u"reboot";
    if (flags & EWX_SHUTDOWN) return u"shutdown";
    return u"logoff";
}

// Takes the last part of the running program's path. On failure the text is empty and the request
// is still recorded, only without a name.
std::u16string program_name() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::u16string();
    std::string path(buf, (size_t)n);
    size_t slash = path.rfind('/');
    return qor_from_utf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

} // namespace

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    (void)reason;
    DWORD err = 0;
    bool ok = qor::machine::update_state_ini(
        "power.ini",
        [&](Document& doc, bool, DWORD*) {
            std::u16string v;
            long count = 0;
            // Without an earlier record the count starts at 0, so the first request stores 1. The
            // other keys are overwritten and describe the last request alone.
            if (doc.find(u"Power", u"Count", v)) count = std::atol(qor_to_utf8(v).c_str());
            doc.set(u"Power", u"Count", qor_from_utf8(std::to_string(count + 1)));
            doc.set(u"Power", u"Flags", qor_from_utf8(std::to_string(flags)));
            doc.set(u"Power", u"Action", action_of(flags));
            doc.set(u"Power", u"Program", program_name());
            return Update::Write;
        },
        &err);
    if (!ok) {
        // Makes sure a failed update never returns FALSE with a last error of zero.
        SetLastError(err ? err : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The record is written before this point, so it stays even when the system refuses the
    // restart. A logoff request carries none of these bits and ends with the record. sync comes
    // first because reboot itself does not write out cached file data.
    if (qor::machine::get().real_power && (flags & (EWX_REBOOT | EWX_SHUTDOWN | EWX_POWEROFF))) {
        ::sync();
        // Uses the same precedence as action_of, so the action carried out matches the recorded
        // one.
        int cmd = (flags & EWX_POWEROFF) ? RB_POWER_OFF : (flags & EWX_REBOOT) ? RB_AUTOBOOT : RB_HALT_SYSTEM;
        if (::reboot(cmd) != 0) {
            SetLastError(ERROR_PRIVILEGE_NOT_HELD);
            return FALSE;
        }
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace qor::machine {

// Keys that are absent leave the defaults of PowerRecord in place, so a machine without any
// request reports a count of 0.
PowerRecord last_power_request() {
    PowerRecord r;
    Document doc = read_state_ini("power.ini");
    std::u16string v;
    if (doc.find(u"Power", u"Count", v)) r.count = std::atoi(qor_to_utf8(v).c_str());
    // Base 10 matches the decimal text that ExitWindowsEx writes.
    if (doc.find(u"Power", u"Flags", v)) r.flags = (UINT)std::strtoul(qor_to_utf8(v).c_str(), nullptr, 10);
    if (doc.find(u"Power", u"Action", v)) r.action = qor_to_utf8(v);
    if (doc.find(u"Power", u"Program", v)) r.program = qor_to_utf8(v);
    return r;
}

} // namespace qor::machine

namespace {

// Results count the terminator: "3/1/2020" gives 9. A size of zero only asks for that number and
// needs no buffer; a buffer that is too small gives 0 and stays unwritten.
int put_text(const std::u16string& s, LPWSTR buf, int size) {
    int need = (int)s.size() + 1;
    if (size == 0) return need;
    if (!buf || size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    s.copy(buf, s.size());
    buf[s.size()] = 0;
    return need;
}

// Guards the numbers that are about to be printed. The weekday and the milliseconds are left
// unchecked, as neither text shows them.
bool valid_time(const SYSTEMTIME* st) {
    return st->wMonth >= 1 && st->wMonth <= 12 && st->wDay >= 1 && st->wDay <= 31 && st->wHour < 24 &&
           st->wMinute < 60 && st->wSecond < 60;
}

} // namespace

// US English: the short date M/d/yyyy, the time h:mm:ss tt.
int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buf, int size) {
    (void)locale;
    // A format picture is turned down whatever the flags are, and its error takes precedence.
    // Flags may be zero or DATE_SHORTDATE, with the same result.
    if (format || (flags & ~(DWORD)DATE_SHORTDATE) || size < 0) {
        SetLastError(format ? ERROR_NOT_SUPPORTED : ERROR_INVALID_FLAGS);
        return 0;
    }
    // Declared outside the block below because date may point to it until the text is formed.
    SYSTEMTIME now;
    if (!date) {
        GetLocalTime(&now);
        date = &now;
    }
    if (!valid_time(date)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char text[32];
    snprintf(text, sizeof text, "%u/%u/%04u", date->wMonth, date->wDay, date->wYear);
    return put_text(qor_from_utf8(text), buf, size);
}

int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buf, int size) {
    (void)locale;
    if (format || flags || size < 0) {
        SetLastError(format ? ERROR_NOT_SUPPORTED : ERROR_INVALID_FLAGS);
        return 0;
    }
    SYSTEMTIME now;
    if (!time) {
        GetLocalTime(&now);
        time = &now;
    }
    if (!valid_time(time)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Hours 0 and 12 both leave 0 and are shown as 12: 0:00 is 12:00 AM, 12:30 is 12:30 PM, and
    // 23:59 is 11:59 PM.
    unsigned h = time->wHour % 12;
    char text[32];
    snprintf(text, sizeof text, "%u:%02u:%02u %s", h ? h : 12, time->wMinute, time->wSecond,
             time->wHour < 12 ? "AM" : "PM");
    return put_text(qor_from_utf8(text), buf, size);
}

// Below 1,024 the bytes; else the largest unit that keeps the number below 1,000, with three significant
// digits, cut (never rounded) as the shell does.
PWSTR StrFormatByteSizeW(LONGLONG bytes, PWSTR buf, UINT size) {
    if (!buf || size == 0) return buf;
    unsigned long long b = (unsigned long long)bytes;
    std::string text;
    if (b < 1024) {
        text = std::to_string(b) + " bytes";
    } else {
        static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
        int u = 0;
        unsigned __int128 unit = 1024;
        // Moves up a unit once the number would reach 1,000, not 1,024. So 1,023,999 bytes stay
        // "999 KB", while 1,024,000 become "0.97 MB". The bound of 5 stops at EB, the last entry.
        while (u < 5 && (unsigned __int128)b >= unit * 1000) {
            unit *= 1024;
            ++u;
        }
        // Whole hundredths, cut by the integer division: 10,239 bytes give 999 and print as "9.99
        // KB". The product needs 128 bits, as a large size times 100 overflows 64.
        unsigned long long hundredths = (unsigned long long)((unsigned __int128)b * 100 / unit);
        char t[64];
        // The ranges keep three digits: two decimals below 10, one below 100 and none from there
        // on. For 9999 the middle form prints 99 and 9, "99.9".
        if (hundredths < 1000)
            snprintf(t, sizeof t, "%llu.%02llu %s", hundredths / 100, hundredths % 100, kUnits[u]);
        else if (hundredths < 10000)
            snprintf(t, sizeof t, "%llu.%llu %s", hundredths / 100, hundredths / 10 % 10, kUnits[u]);
        else
            snprintf(t, sizeof t, "%llu %s", hundredths / 100, kUnits[u]);
        text = t;
    }
    std::u16string w = qor_from_utf8(text);
    // A text that is too long is cut to leave room for the terminator: "1.50 KB" in a buffer of 4
    // becomes "1.5". The size is at least 1 here, so the subtraction can't wrap.
    if (w.size() >= size) w.resize(size - 1);
    w.copy(buf, w.size());
    buf[w.size()] = 0;
    return buf;
}
