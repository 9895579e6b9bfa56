// Hooks for tests: make the layer read what a test changed.
#pragma once
#include "types.h"

extern "C" {
// Reads the machine description again ($TOLVAN_MACHINE, else machine.ini in the program folder).
QORAPI void qor_test_reload_machine();
// Shorter waits for a program that connects to a local server it starts: the wait for the started
// program, the number of tries and the pause between them (all 0: the program's own again).
QORAPI void qor_test_set_connect_waits(DWORD first, DWORD tries, DWORD pause);
// Replaces the program's own values by those a test set, here or in $TOLVAN_CONNECT_WAITS
// ("first,tries,pause", for child processes).
QORAPI void qor_test_connect_waits(DWORD* first, DWORD* tries, DWORD* pause);
// Stops the clock at secs (seconds since 1970, UTC) for this process, ahead of the description's
// [Machine] Clock; fixed FALSE lets it follow the description or the host again.
QORAPI void qor_test_set_clock(BOOL fixed, __int64 secs);
}
