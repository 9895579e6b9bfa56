// Hooks for tests: make the layer read what a test changed.
#pragma once
#include "types.h"

extern "C" {
// Reads the machine description again ($TOLVAN_MACHINE, else machine.ini in the program folder).
QORAPI void qor_test_reload_machine();
}
