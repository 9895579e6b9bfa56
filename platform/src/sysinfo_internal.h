// System information shared inside the platform layer.
#pragma once
#include "machine.h"
#include <vector>

namespace qor {

// The [Windows] facts of the machine description (the defaults without one).
machine::WindowsFacts windows_facts();

// The logical processors this process may run on (the first 64), with their core and package.
struct CpuTopology {
    int cpu;
    int core;
    int package;
};
std::vector<CpuTopology> cpu_topology();

} // namespace qor
