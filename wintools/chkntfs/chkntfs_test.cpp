// chkntfs.exe on the standard virtual PC: the exclusion is recorded in the registry's BootExecute value;
// bad arguments are refused and change nothing.
#include "fixtures/fixtures.h"
#include <qorwin.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using testkit::boot_execute;
using testkit::ToolRun;

ToolRun chkntfs(const std::vector<std::string>& args) {
    return testkit::run_program("chkntfs.exe", args);
}

// C: 0/1, D: 1/1, E: 1/2, F: 1/5, G: 1/6, H: a removable stick, I: 3/2, Z: the host root.
class Chkntfs : public ::testing::Test {
protected:
    void SetUp() override {
        fixtures::standard_pc(pc, true);
        pc.install();
    }
    testkit::VirtualPC pc;
};

TEST_F(Chkntfs, ChkntfsRecordsTheExclusion) {
    EXPECT_TRUE(boot_execute().empty());
    ToolRun r = chkntfs({"/x", "e:"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(boot_execute(), std::vector<std::u16string>{u"autocheck autochk /k:E *"});
    // The drives of one call replace those of the call before, as on Windows.
    EXPECT_EQ(chkntfs({"/X", "D:", "F:", "D:"}).code, 0);
    EXPECT_EQ(boot_execute(), std::vector<std::u16string>{u"autocheck autochk /k:D /k:F *"});

    // Other commands of the value are kept.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char16_t value[] = u"other program\0autocheck autochk /k:G *\0";
    ASSERT_EQ(RegSetValueExW(key, u"BootExecute", 0, REG_MULTI_SZ, (const BYTE*)value, sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(chkntfs({"/x", "C:"}).code, 0);
    EXPECT_EQ(boot_execute(), (std::vector<std::u16string>{u"other program", u"autocheck autochk /k:C *"}));
    EXPECT_EQ(chkntfs({"/d"}).code, 0);
    EXPECT_EQ(boot_execute(), (std::vector<std::u16string>{u"other program", u"autocheck autochk *"}));
}

TEST_F(Chkntfs, ChkntfsRefusesBadArguments) {
    const std::vector<std::vector<std::string>> bad = {
        {},           {"/x"},         {"/x", "A:"}, {"/x", "B:"},        {"/x", "E"},        {"/x", "EF:"},
        {"/x", "1:"}, {"/x", "E:\\"}, {"/x", "Z:"}, {"/x", "K:"},        {"/x", "C:", "?:"}, {"/d", "C:"},
        {"/c", "C:"}, {"E:"},         {"/x", ""},   {"/x", "\xc3\x84:"},
    };
    for (const auto& args : bad) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        ToolRun r = chkntfs(args);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_FALSE(r.out.empty());
        EXPECT_TRUE(boot_execute().empty());
    }
}

} // namespace
