// The ANSI code page of the machine.
#include "textcp.h"
#include "machine.h"

// [Machine] AnsiCodePage of the description, else TOLVAN_ACP, else 65001 (see machine.cpp).
UINT qor_ansi_code_page() {
    return qor::machine::ansi_code_page();
}
