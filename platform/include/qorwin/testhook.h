// Hooks for tests: make the layer read what a test changed.
#pragma once
#include "types.h"

extern "C" {
// Reads the machine description again ($TOLVAN_MACHINE, else machine.ini in the program folder).
QORAPI void qor_test_reload_machine();
// Stops the clock at secs (seconds since 1970, UTC) for this process, ahead of the description's
// [Machine] Clock; fixed FALSE lets it follow the description or the host again.
QORAPI void qor_test_set_clock(BOOL fixed, __int64 secs);
}
