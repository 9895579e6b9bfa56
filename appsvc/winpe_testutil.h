// Shared by the recovery console's tests (installer and dialogs): the console's virtual PC, and cases
// run again in a child process that loads the libraries with that PC's program folder.
#pragma once
#include "fixtures/fixtures.h"
#include "testkit/testkit.h"
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace winpetest {

inline std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

// The standard virtual PC with the given program folder and a system folder on C:; the data disk's
// second partition is active (the loader's disk keeps its first). Not installed yet.
inline void console_pc(testkit::VirtualPC& pc, const std::string& prog) {
    pc.set("Machine", "ProgramFolder", prog);
    fixtures::standard_pc(pc);
    std::filesystem::create_directories(pc.root() + "/drive-C/Windows/System32");
    std::string d1 = pc.root() + "/disk1.img";
    fixtures::write_bytes(d1, 446, std::string(1, '\0'));
    fixtures::write_bytes(d1, 462, std::string(1, '\x80'));
}

// Installs the PC and tells the child cases where it and its program folder are.
inline void install_console_pc(testkit::VirtualPC& pc, const std::string& prog) {
    pc.install();
    setenv("QOR_WPE_PC", pc.root().c_str(), 1);
    setenv("QOR_WPE_PROG", prog.c_str(), 1);
}

inline bool run_child(const std::string& test, std::string& out) {
    return testkit::run_test_child(test, {"QOR_WPE_CHILD=1"}, out);
}

inline std::string sectors(const std::string& img, int first, int count) {
    return fixtures::read_bytes(img, (uint64_t)first * 512, (size_t)count * 512);
}

} // namespace winpetest

#define CHILD_ONLY(parent)                                                                                   \
    if (!getenv("QOR_WPE_CHILD")) GTEST_SKIP() << "run by " parent
