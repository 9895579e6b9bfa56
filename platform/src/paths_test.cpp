// Paths: current folder, full path names, temporary files, module names, drives and system folders.
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/handle.h"
#include "qorwin/module.h"
#include "qorwin/wstr.h"
#include "testkit/testkit.h"
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fsys = std::filesystem;

namespace {

// Runs a body with the current folder set, and puts it back.
struct InFolder {
    // The initializer runs before the body, so old holds the folder from before the switch.
    explicit InFolder(const std::string& dir) : old(fsys::current_path()) { fsys::current_path(dir); }
    ~InFolder() { fsys::current_path(old); }
    fsys::path old;
};

// Sets an environment variable for a scope.
struct Env {
    Env(const char* name, const char* value) : name(name) {
        // The value is copied, since the pointer from getenv may no longer hold once setenv
        // changes the variable. had keeps a variable that was set but empty apart from one that
        // was not set.
        if (const char* v = getenv(name)) {
            had = true;
            old = v;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env() {
        if (had)
            setenv(name, old.c_str(), 1);
        else
            unsetenv(name);
    }
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object, as a string literal does.
    const char* name;
    bool had = false;
    std::string old;
};

// Gives each test a newly installed machine with drives C, D and R. Drive Z is not added here, yet
// the tests expect it, as the host's root.
class Paths : public ::testing::Test {
protected:
    void SetUp() override {
        // The type words decide what GetDriveTypeW reports later: fixed, removable and cdrom are
        // checked in DrivesFromTheDescription.
        c = pc.add_drive('C', "fixed", true);
        d = pc.add_drive('D', "removable");
        pc.add_drive_folder('R', "", "cdrom");
        pc.install();
    }
    testkit::VirtualPC pc;
    // The texts returned by add_drive. The tests append to d to create on the host what they then
    // name through D:.
    std::string c, d;
};

// Turns null into an empty text, so a missing file part can be compared like any other value.
std::u16string text(const WCHAR* s) {
    return s ? std::u16string(s) : std::u16string();
}

TEST_F(Paths, CurrentFolder) {
    fsys::create_directories(d + "/Work/Sub");
    // Switches to the folder that is already current, purely so that the destructor undoes the
    // SetCurrentDirectoryW calls below, which move the whole process.
    InFolder keep(fsys::current_path().string());
    // The case differs from the folder on disk on purpose, to show that the lookup ignores it.
    ASSERT_TRUE(SetCurrentDirectoryW(u"d:\\work"));
    WCHAR buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    EXPECT_EQ(text(buf), u"D:\\Work"); // the name as it is on disk
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(GetCurrentDirectoryW(4, buf), 8u); // too small: the size needed
    // A relative name is resolved from D:\Work, set just above; the host's view of the current
    // folder confirms it.
    ASSERT_TRUE(SetCurrentDirectoryW(u"Sub"));
    EXPECT_EQ(fsys::current_path(), fsys::path(d + "/Work/Sub"));
    ASSERT_TRUE(SetCurrentDirectoryW(u"D:\\"));
    GetCurrentDirectoryW(MAX_PATH, buf);
    // The root must come back with its backslash, since "D:" alone isn't a folder name.
    EXPECT_EQ(text(buf), u"D:\\");

    testkit::write_file(d + "/file", "");
    // A file in place of a folder and a missing name must give different errors.
    EXPECT_FALSE(SetCurrentDirectoryW(u"D:\\file"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
    EXPECT_FALSE(SetCurrentDirectoryW(u"D:\\none"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Paths, FullPathNames) {
    fsys::create_directories(d + "/work");
    // The current folder is on D, which explains the drive-relative cases below: "d:foo" lands in
    // D:\work, while "C:foo" falls back to the root of C.
    InFolder in(d + "/work");
    // The table goes through each kind of root and the clean-up rules: mixed and doubled slashes,
    // "..", climbing past the root, trailing dots and blanks, shares and device paths. A null
    // filePart marks results that end in a backslash.
    struct Case {
        const char16_t* name;
        const char16_t* full;
        const char16_t* filePart;
    } cases[] = {
        {u"a.txt", u"D:\\work\\a.txt", u"a.txt"},
        {u"..\\b", u"D:\\b", u"b"},
        {u"\\x\\y", u"D:\\x\\y", u"y"},
        {u"C:foo", u"C:\\foo", u"foo"},
        {u"d:foo", u"D:\\work\\foo", u"foo"},
        {u"D:\\a\\.\\b\\..\\c", u"D:\\a\\c", u"c"},
        {u"D:/a//b/", u"D:\\a\\b\\", nullptr},
        {u"D:\\a\\..\\..\\..", u"D:\\", nullptr},
        {u"D:\\name. . ", u"D:\\name", u"name"},
        {u"\\\\srv\\share\\x\\..\\y", u"\\\\srv\\share\\y", u"y"},
        {u"\\\\.\\PHYSICALDRIVE0", u"\\\\.\\PHYSICALDRIVE0", u"PHYSICALDRIVE0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(qor_to_utf8(k.name));
        WCHAR buf[MAX_PATH];
        LPWSTR part = nullptr;
        DWORD n = GetFullPathNameW(k.name, MAX_PATH, buf, &part);
        EXPECT_EQ(text(buf), std::u16string(k.full));
        EXPECT_EQ(n, std::u16string(k.full).size());
        EXPECT_EQ(text(part), text(k.filePart));
    }
    WCHAR small[4];
    // "D:\work\a.txt" has 13 characters, so the size needed is 14 with the terminator.
    EXPECT_EQ(GetFullPathNameW(u"a.txt", 4, small, nullptr), 14u);
}

TEST_F(Paths, TemporaryFolderAndFiles) {
    fsys::create_directories(d + "/tmp");
    {
        Env e("TMPDIR", (d + "/tmp").c_str());
        WCHAR buf[MAX_PATH];
        DWORD n = GetTempPathW(MAX_PATH, buf);
        EXPECT_EQ(text(buf), u"D:\\tmp\\");
        EXPECT_EQ(n, 7u);
        // "D:\tmp\" has 7 characters and does not fit in 3, so the answer is 8.
        EXPECT_EQ(GetTempPathW(3, buf), 8u);
        // The long form of an existing path is itself.
        WCHAR lng[MAX_PATH];
        EXPECT_EQ(GetLongPathNameW(buf, lng, MAX_PATH), 7u);
        EXPECT_EQ(text(lng), u"D:\\tmp\\");
        EXPECT_EQ(GetLongPathNameW(u"D:\\tmp\\none", lng, MAX_PATH), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    }
    {
        // Without the variable the folder is the host's /tmp, seen through drive Z.
        Env e("TMPDIR", nullptr);
        WCHAR buf[MAX_PATH];
        GetTempPathW(MAX_PATH, buf);
        EXPECT_EQ(text(buf), u"Z:\\tmp\\");
    }

    WCHAR a[MAX_PATH], b[MAX_PATH];
    // The two calls differ in the closing backslash and in the length of the prefix, which is cut
    // to "dir" in the first. Both must form the same kind of name, and the file left by one keeps
    // the other from using its number.
    UINT ua = GetTempFileNameW(u"D:\\tmp", u"dirXYZ", 0, a);
    UINT ub = GetTempFileNameW(u"D:\\tmp\\", u"dir", 0, b);
    ASSERT_NE(ua, 0u);
    ASSERT_NE(ub, 0u);
    EXPECT_NE(text(a), text(b));
    std::u16string name = text(a);
    // The X's only stand for the four digits, whose values change from run to run; just the length
    // is compared.
    ASSERT_EQ(name.size(), std::u16string(u"D:\\tmp\\dirXXXX.tmp").size());
    EXPECT_EQ(name.substr(0, 10), u"D:\\tmp\\dir");
    // "D:\tmp\dir" fills positions 0 to 9 and the digits 10 to 13, so the extension starts at 14.
    EXPECT_EQ(name.substr(14), u".tmp");
    // The file is created, empty.
    EXPECT_EQ(GetFileAttributesW(a), FILE_ATTRIBUTE_NORMAL);
    // Dropping the 7 characters of "D:\tmp\" leaves the file name, which is then looked up on the
    // host.
    EXPECT_EQ(fsys::file_size(d + "/tmp/" + qor_to_utf8(name.substr(7))), 0u);
    // A given number only forms the name.
    EXPECT_EQ(GetTempFileNameW(u"D:\\tmp", u"pre", 0x1a2b, a), 0x1a2bu);
    EXPECT_EQ(text(a), u"D:\\tmp\\pre1A2B.tmp");
    // No file may exist after a call with a given number.
    EXPECT_EQ(GetFileAttributesW(a), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetTempFileNameW(u"D:\\nowhere", u"dir", 0, a), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
}

TEST_F(Paths, ModuleFileNames) {
    WCHAR buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::u16string self = text(buf);
    // The fixture's description names no program folder, so the test program shows up under the
    // host's root.
    EXPECT_EQ(self.substr(0, 3), u"Z:\\");
    EXPECT_NE(self.find(u"platform_paths_test"), std::u16string::npos);

    // The address of any function in the library identifies its module. The result must be the
    // same handle that GetModuleHandleW finds by name.
    HMODULE lib = qor_module_of(reinterpret_cast<const void*>(&CreateFileW));
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib, GetModuleHandleW(u"QorPlatform.dll"));
    n = GetModuleFileNameW(lib, buf, MAX_PATH);
    std::u16string path = text(buf);
    ASSERT_GT(path.size(), 16u);
    EXPECT_EQ(path.substr(path.size() - 16), u"\\QorPlatform.dll");
    EXPECT_EQ(n, path.size());
    // A function of the test itself lies in the main program, the module that a null name stands
    // for.
    EXPECT_EQ(qor_module_of(reinterpret_cast<const void*>(&text)), GetModuleHandleW(nullptr));

    // Cut to the buffer, terminated.
    WCHAR small[5];
    // Four characters and the terminator fill the buffer, and the result is its size, not the
    // length of the text.
    EXPECT_EQ(GetModuleFileNameW(lib, small, 5), 5u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(text(small), path.substr(0, 4));
    // A stack address belongs to no loaded object, so it serves as a handle that can't be found.
    int local = 0;
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&local), buf, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

TEST(PathsProgramFolder, ModulesAreSeenInTheDescribedProgramFolder) {
    testkit::VirtualPC pc;
    std::string programs = pc.root() + "/programs";
    // The folder stays empty. The reported names are formed from the description and need no files
    // there.
    fsys::create_directories(programs);
    pc.add_drive_folder('P', programs);
    pc.set("Machine", "ProgramFolder", programs);
    pc.install();
    WCHAR buf[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, buf, MAX_PATH), 0u);
    // The program gets here because the description names the folder, wherever it was built; the
    // library below gets here because it lies in the library folder.
    EXPECT_EQ(text(buf), u"P:\\platform_paths_test");
    HMODULE lib = qor_module_of(reinterpret_cast<const void*>(&CreateFileW));
    ASSERT_GT(GetModuleFileNameW(lib, buf, MAX_PATH), 0u);
    EXPECT_EQ(text(buf), u"P:\\QorPlatform.dll");
}

// A description that names no program folder: the libraries are seen where they lie, and so is a test
// program built into a folder of its own (never in the libraries' folder).
TEST(PathsProgramFolder, WithoutOneModulesAreSeenWhereTheyLie) {
    testkit::TempDir dir;
    testkit::write_file(dir.file("machine.ini"), "[Windows]\nVersion=6.1.7601\n");
    const char* old = getenv("TOLVAN_MACHINE");
    // Copied before setenv replaces the value. Afterwards old only tells whether there was one to
    // restore.
    const std::string saved = old ? old : "";
    setenv("TOLVAN_MACHINE", dir.file("machine.ini").c_str(), 1);
    testkit::reload_machine();
    // Builds the expected name without the code under test: links resolved, slashes turned and Z:
    // put in front. Each byte becomes one character, which suits plain ASCII paths.
    auto win_of = [](const std::string& host) {
        std::u16string w = u"Z:";
        for (char c : fsys::canonical(host).string()) w += c == '/' ? u'\\' : (char16_t)c;
        return w;
    };
    WCHAR buf[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, buf, MAX_PATH), 0u);
    EXPECT_EQ(text(buf), win_of("/proc/self/exe"));
    HMODULE lib = qor_module_of(reinterpret_cast<const void*>(&CreateFileW));
    ASSERT_GT(GetModuleFileNameW(lib, buf, MAX_PATH), 0u);
    EXPECT_EQ(text(buf), win_of(std::string(QOR_BIN_DIR) + "/QorPlatform.dll"));
    if (old)
        setenv("TOLVAN_MACHINE", saved.c_str(), 1);
    else
        unsetenv("TOLVAN_MACHINE");
    // Reading the description again after the variable is restored keeps this one from reaching
    // later tests.
    testkit::reload_machine();
}

TEST_F(Paths, DrivesFromTheDescription) {
    // Covers both accepted forms of a root and three ways to fail: a letter without a drive, a
    // path below the root and a share that isn't listed.
    struct Case {
        const char16_t* root;
        UINT type;
    } cases[] = {
        {u"C:\\", DRIVE_FIXED},
        {u"c:", DRIVE_FIXED},
        {u"D:\\", DRIVE_REMOVABLE},
        {u"R:\\", DRIVE_CDROM},
        {u"Z:\\", DRIVE_REMOTE},
        {u"Q:\\", DRIVE_NO_ROOT_DIR},
        {u"C:\\Windows", DRIVE_NO_ROOT_DIR},
        {u"\\\\nas\\none\\", DRIVE_NO_ROOT_DIR},
    };
    for (const Case& k : cases) EXPECT_EQ(GetDriveTypeW(k.root), k.type) << qor_to_utf8(k.root);

    // Bits 2, 3, 17 and 25 for C, D, R and Z.
    const DWORD expect = (1u << 2) | (1u << 3) | (1u << ('R' - 'A')) | (1u << 25);
    EXPECT_EQ(GetLogicalDrives(), expect);

    WCHAR w[64];
    DWORD n = GetLogicalDriveStringsW(64, w);
    EXPECT_EQ(n, 16u);
    // Both texts need an explicit length, since they contain nulls. The 17th character is the one
    // that ends the list.
    EXPECT_EQ(std::u16string(w, 17), std::u16string(u"C:\\\0D:\\\0R:\\\0Z:\\\0", 17));
    EXPECT_EQ(GetLogicalDriveStringsW(16, w), 17u); // does not fit: the size needed
    char a[64];
    EXPECT_EQ(GetLogicalDriveStringsA(64, a), 16u);
    EXPECT_EQ(std::string(a, 17), std::string("C:\\\0D:\\\0R:\\\0Z:\\\0", 17));
}

TEST_F(Paths, SystemFolders) {
    WCHAR buf[MAX_PATH];
    // "C:\Windows\System32" has 19 characters, so the short buffer below reports 20.
    EXPECT_EQ(GetSystemDirectoryW(buf, MAX_PATH), 19u);
    EXPECT_EQ(text(buf), u"C:\\Windows\\System32");
    EXPECT_EQ(GetSystemDirectoryW(buf, 5), 20u);
    EXPECT_EQ(GetWindowsDirectoryW(buf, MAX_PATH), 10u);
    EXPECT_EQ(text(buf), u"C:\\Windows");
}

TEST(PathsNoDescription, OnlyTheHostRoot) {
    Env e("TOLVAN_MACHINE", "/nonexistent/machine.ini");
    testkit::reload_machine();
    // Without a readable description only bit 25 is left, for Z, through which /tmp is still found
    // below.
    EXPECT_EQ(GetLogicalDrives(), 1u << 25);
    EXPECT_EQ(GetDriveTypeW(u"C:\\"), (UINT)DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetFileAttributesW(u"C:\\Windows"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(u"Z:\\tmp") & FILE_ATTRIBUTE_DIRECTORY, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace
