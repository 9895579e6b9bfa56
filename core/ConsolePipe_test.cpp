// Console child processes: line splitting of real children's output, waiting and not waiting, kill,
// stop and destruction while the listener runs. The children are this test program started again with
// "--qor-child <mode>".
#include "ConsolePipe.h"
#include <testkit/testkit.h>
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- the child side ----

bool put(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(1, s.data() + done, s.size() - done);
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

int child_main(const std::string& mode) {
    if (mode == "lines") {
        put("a\r\nb\n");       // CR LF gives one line end
        put("50%\b\b\b51%\n"); // a progress display rewriting its line
        put("\n\n\r\r");       // no empty lines
        put(std::string(1500, 'x') + "\n");
        put("half"); // split over two writes
        usleep(20000);
        put("-line\n");
        put("last without an end");
        return 0;
    }
    if (mode == "word") {
        put("word");
        return 0;
    }
    if (mode == "switch") {
        put("start\nAxB\nC\r"); // LF is no line end once the parser chose 'x'
        return 0;
    }
    if (mode == "forever") { // prints until its output goes
        for (;;) {
            if (!put("tick\n")) return 0;
            usleep(1000);
        }
    }
    if (mode == "silent") { // prints nothing and ends only when its input does
        char c;
        while (read(0, &c, 1) > 0) {
        }
        return 0;
    }
    if (mode == "echo") {
        char buf[256];
        ssize_t n;
        while ((n = read(0, buf, sizeof buf)) > 0) put(std::string(buf, (size_t)n));
        return 0;
    }
    return 99;
}

struct ChildDispatch {
    ChildDispatch() {
        std::vector<std::string> a = testkit::own_args();
        if (a.size() >= 3 && a[1] == "--qor-child") _exit(child_main(a[2]));
    }
} g_child_dispatch;

// ---- the parent side ----

// Without a machine description every host path is seen under Z:.
std::u16string command(const std::string& mode) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::u16string w = u"\"Z:";
    for (char c : self) w += c == '/' ? u'\\' : (WCHAR)(unsigned char)c;
    w += u"\" --qor-child ";
    for (char c : mode) w += (WCHAR)c;
    return w;
}

struct Counters {
    std::atomic<int> lines{0};
    std::atomic<int> ended{0};
};

class Collect : public CConsolePipe {
public:
    explicit Collect(Counters* c = nullptr) : m_counters(c ? c : &m_own) {}
    ~Collect() override { Stop(); }

    BOOL Run(const std::string& mode, BOOL wait) {
        std::u16string line = command(mode);
        return Launch(line.data(), wait);
    }
    std::vector<std::string> Lines() {
        std::lock_guard g(m_mutex);
        return m_lines;
    }
    int Ended() const { return m_counters->ended; }
    // Waits (without a time limit of its own: the test's time-out guards) for the run to end.
    void WaitEnded(int n = 1) const {
        while (m_counters->ended < n) usleep(1000);
    }

    bool switch_on_start = false;

protected:
    void FlushOutput(const char* line) override {
        std::lock_guard g(m_mutex);
        m_lines.emplace_back(line);
        if (switch_on_start && m_lines.back() == "start") m_chLineEnd = 'x';
        ++m_counters->lines;
    }
    void ProcessEnded() override { ++m_counters->ended; }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    Counters m_own;
    Counters* m_counters;
};

TEST(ConsolePipe, SplitsLinesAtLfCrAndBackspace) {
    Collect p;
    ASSERT_TRUE(p.Run("lines", TRUE));
    std::vector<std::string> want = {
        "a", "b", "50%", "51%", std::string(1023, 'x'), std::string(477, 'x'), "half-line"};
    EXPECT_EQ(p.Lines(), want); // the last line without an end is not delivered
    EXPECT_EQ(p.Ended(), 1);
    EXPECT_FALSE(p.Kill()); // nothing runs any more
}

TEST(ConsolePipe, WordWithoutLineEndGivesNoLine) {
    Collect p;
    ASSERT_TRUE(p.Run("word", TRUE));
    EXPECT_TRUE(p.Lines().empty());
    EXPECT_EQ(p.Ended(), 1);
}

TEST(ConsolePipe, LineEndByteSetByTheParserTakesEffect) {
    Collect p;
    p.switch_on_start = true;
    ASSERT_TRUE(p.Run("switch", TRUE));
    EXPECT_EQ(p.Lines(), (std::vector<std::string>{"start", "A", "B\nC"}));
}

TEST(ConsolePipe, InputReachesTheChild) {
    Collect p;
    ASSERT_TRUE(p.Run("echo", FALSE));
    EXPECT_EQ(p.WriteInput("one\ntwo\n", 8), 8u);
    p.CloseStdIn();
    p.WaitEnded();
    EXPECT_EQ(p.Lines(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(p.WriteInput("x", 1), 0u);
}

TEST(ConsolePipe, KillEndsANeverEndingChildOfThisPipeOnly) {
    Collect a, b;
    ASSERT_TRUE(a.Run("silent", FALSE)); // returns while the child runs
    ASSERT_TRUE(b.Run("silent", FALSE));
    EXPECT_EQ(a.Ended(), 0);
    EXPECT_TRUE(a.Kill());
    a.WaitEnded(); // the listener sees the end, calls ProcessEnded and cleans up
    EXPECT_FALSE(a.Kill());
    EXPECT_EQ(b.Ended(), 0); // the other pipe's child was not touched
    EXPECT_TRUE(b.Kill());
    b.WaitEnded();
}

TEST(ConsolePipe, StopWhileTheChildKeepsPrinting) {
    Counters c;
    {
        Collect p(&c);
        ASSERT_TRUE(p.Run("forever", FALSE));
        while (c.lines < 5) usleep(1000);
        // Destroying the pipe stops its listener and waits for it before anything goes.
    }
    EXPECT_EQ(c.ended, 1);
    int seen = c.lines;
    usleep(100000);
    EXPECT_EQ(c.lines, seen); // no line after the pipe was gone
}

TEST(ConsolePipe, LaunchAgainStopsTheOldListener) {
    Collect p;
    ASSERT_TRUE(p.Run("silent", FALSE));
    ASSERT_TRUE(p.Run("lines", TRUE)); // the first child ends with its input
    EXPECT_EQ(p.Ended(), 2);
    EXPECT_EQ(p.Lines().size(), 7u);
}

TEST(ConsolePipe, CommandThatCannotStart) {
    Collect p;
    std::u16string line = u"Z:\\no\\such\\tool.exe -x";
    EXPECT_FALSE(p.Launch(line.data(), TRUE));
    EXPECT_FALSE(p.Kill());
    EXPECT_EQ(p.Ended(), 0); // no listener ran
}

} // namespace
