// Shared by the builder's tests: a virtual PC with a program folder of its own (the built files, with
// the console files, cdfiles and lang, as links that a test may remove or replace), the whole-program
// runner with its box log and trace, and the child-process runner of in-process cases.
#pragma once
#include "fixtures/fixtures.h"
#include "testkit/testkit.h"
#include "BuilderApp.h"
#include "BuilderWizard.h"
#include "testhook.h"
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace buildertest {

namespace fs = std::filesystem;

inline const std::string kProgram = std::string(QOR_BIN_DIR) + "/Builder.exe";

inline std::string narrow(const std::string& bytes) { return testkit::narrow_utf16(bytes); }
using testkit::count;

// A PC with the fixture system disk as C: (system drive) and a program folder of its own. Add disks and
// drives through pc() before install().
class BuilderPC {
public:
    BuilderPC() {
        fixtures::add_disk(m_pc, 0, fixtures::Image::System, true);
        m_c = fixtures::add_volume(m_pc, 'C', 0, 1, true);
        m_programs = m_dir.file("programs");
        testkit::link_programs(m_programs);
        const std::string trace = "[Trace]\nMode=1\nLevel=3\n";
        testkit::write_file(m_programs + "/Settings.ini", trace);
        m_pc.set("Machine", "ProgramFolder", m_programs);
    }

    testkit::VirtualPC& pc() { return m_pc; }
    void install() { m_pc.install(); }
    const std::string& programs() const { return m_programs; }
    const std::string& c() const { return m_c; }
    std::string file(const std::string& name) const { return m_dir.file(name); }

    // The answers for the boxes of a whole-program run; every modal window is logged.
    void script(const std::string& answers) {
        testkit::write_file(m_dir.file("script.txt"), "log " + boxLog() + "\n" + answers);
    }
    std::string boxLog() const { return m_dir.file("boxes.txt"); }
    std::string boxes() const { return fs::exists(boxLog()) ? testkit::read_file(boxLog()) : ""; }

    // Starts Builder.exe; its process id.
    pid_t start(const std::vector<std::string>& args) {
        if (!fs::exists(m_dir.file("script.txt"))) script("");
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("QORUI_SCRIPT", m_dir.file("script.txt").c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kProgram.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kProgram.c_str(), argv.data());
            _exit(127);
        }
        return pid;
    }
    // Waits at most two minutes for the program; its exit status (-1 when it had to be killed).
    static int wait(pid_t pid) {
        for (int i = 0; i < 1200; i++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    int run(const std::vector<std::string>& args) { return wait(start(args)); }

    // The program's trace.
    std::string trace() const {
        std::string f = m_programs + "/Trace/Builder.exe.txt";
        return fs::exists(f) ? narrow(testkit::read_file(f)) : "";
    }

    // Runs the test `child` of this program in a child process on this PC (installed first), with
    // QOR_BUILDER_CHILD=1 and the given "NAME=VALUE" entries; whether it passed there (its output added
    // to the failure).
    ::testing::AssertionResult run_child(const std::string& child, const std::vector<std::string>& env = {}) {
        if (!m_installed) install();
        m_installed = true;
        std::vector<std::string> all{"QOR_BUILDER_CHILD=1", "QT_QPA_PLATFORM=offscreen"};
        all.insert(all.end(), env.begin(), env.end());
        std::string out;
        if (testkit::run_test_child(child, all, out)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << out;
    }

private:
    testkit::TempDir m_dir;
    testkit::VirtualPC m_pc;
    std::string m_c, m_programs;
    bool m_installed = false;
};

// In a child case: skips unless run by its parent.
#define BUILDER_CHILD_ONLY()                                                                                 \
    do {                                                                                                     \
        if (!getenv("QOR_BUILDER_CHILD")) GTEST_SKIP() << "run in a child process by its parent test";       \
    } while (0)

// The one (offscreen) QApplication of the test process, made on first use and deleted when the tests end
// (so nothing it holds is reported as leaked).
inline QApplication*& app_slot() {
    static QApplication* app = nullptr;
    return app;
}
inline QApplication& test_app() {
    if (!app_slot()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "builder_test";
        static char* argv[] = {name, nullptr};
        app_slot() = new QApplication(argc, argv);
    }
    return *app_slot();
}
class AppEnv : public ::testing::Environment {
public:
    void TearDown() override {
        delete app_slot();
        app_slot() = nullptr;
    }
};
inline ::testing::Environment* const g_appEnv = ::testing::AddGlobalTestEnvironment(new AppEnv);

namespace hook = qorui::testhook;

inline CBuilderWizard* wizard_of(const hook::Modal& m) {
    return dynamic_cast<CBuilderWizard*>(m.window);
}

// A click near the left end of a control (where a radio button's or check box's mark is), then the
// events it caused.
inline void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isEnabled());
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(std::min(6, w->width() / 2), w->height() / 2));
    QApplication::processEvents();
}

// Lets the next n modal windows run as they are (a wait dialog ends itself).
inline void pass(int n = 1) {
    for (int i = 0; i < n; i++) hook::Push([](const hook::Modal&) {});
}
// Answers the next modal window (a message box) with the result.
inline void answer(int result) {
    hook::Push([result](const hook::Modal& m) { m.window->done(result); });
}
// The texts of the modal windows logged since the last Reset that are not wizards or wait dialogs.
inline std::vector<hook::LogEntry> boxes_logged() {
    std::vector<hook::LogEntry> out;
    for (const hook::LogEntry& e : hook::Log())
        if (e.templateId != 0 && e.templateId != 118) out.push_back(e);
    return out;
}

// Runs the builder in this process with the arguments and the handler for its wizard; the windows it
// opens before the wizard shows (the recorder probe's wait) run as they are.
inline void run_builder(const std::vector<std::string>& args, hook::Handler handler) {
    test_app();
    hook::Reset();
    bool shown = false;
    std::function<void(const hook::Modal&)> wrapper = [&](const hook::Modal& m) {
        if (!dynamic_cast<CBuilderWizard*>(m.window)) {
            hook::Push(wrapper);
            return;
        }
        shown = true;
        QApplication::processEvents();
        handler(m);
        if (m.window->isVisible()) m.window->done(IDCANCEL);
    };
    hook::Push(wrapper);
    std::vector<CString> argv{CString(u"Builder.exe")};
    for (const std::string& a : args) argv.emplace_back(CString(QString::fromStdString(a).toStdU16String().c_str()));
    theApp.SetCommandLine(argv);
    EXPECT_FALSE(theApp.InitInstance());
    theApp.ExitInstance();
    EXPECT_TRUE(shown);
}

// A virtual recorder at the letter (SCSI address 1,0,0 for the first): writes CD-R, CD-RW, DVD-R, DVD+R.
inline void add_recorder(testkit::VirtualPC& pc, char l, const std::string& address = "1,0,0") {
    pc.add_recorder(l, "", address, "DVD-RW VR1", "CD-R CD-RW DVD-R DVD+R", "burnfree eject");
}

inline CString wpath(const std::string& s) {
    return CString(QString::fromStdString(s).toStdU16String().c_str());
}
inline std::string u8(const CString& s) {
    return QString::fromUtf16(s.GetString()).toStdString();
}

// Boots qemu from the media (its arguments, such as "-cdrom" and a path) with COM1 in the file until the
// line shows there; at most a minute.
inline bool boots_to(const std::vector<std::string>& media, const std::string& serial, const std::string& line) {
    std::vector<std::string> args{"timeout", "60", "qemu-system-i386", "-display", "none", "-no-reboot", "-m", "32",
                                  "-serial", "file:" + serial, "-monitor", "none"};
    args.insert(args.end(), media.begin(), media.end());
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    auto shown = [&] { return fs::exists(serial) && testkit::read_file(serial).find(line) != std::string::npos; };
    bool seen = false;
    for (int i = 0; i < 600 && !seen; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = shown();
        int status = 0;
        if (!seen && waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    return seen || shown();
}

} // namespace buildertest
