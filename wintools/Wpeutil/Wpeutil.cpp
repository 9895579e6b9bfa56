// Wpeutil: the recovery console's restart and power-off commands (README.md in this folder).
//
//   Wpeutil.exe reboot
//   Wpeutil.exe shutdown
//
// Each asks the machine to restart or power off through ExitWindowsEx, which records the request (and acts
// on the real machine only when its description allows it). Other commands are refused with exit code 1.
#include <qorwin.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("Usage: Wpeutil reboot | shutdown\r\n", stdout);
        return 1;
    }
    std::u16string cmd = qor_from_utf8(argv[1]);
    UINT flags;
    if (qor_iequal(cmd, u"reboot"))
        flags = EWX_REBOOT;
    else if (qor_iequal(cmd, u"shutdown"))
        flags = EWX_SHUTDOWN | EWX_POWEROFF;
    else {
        printf("Unknown command: %s\r\n", argv[1]);
        return 1;
    }
    if (!ExitWindowsEx(flags, 0)) {
        printf("Failed: error %u\r\n", (unsigned)GetLastError());
        return 1;
    }
    return 0;
}
