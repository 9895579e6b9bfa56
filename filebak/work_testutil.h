// Helpers of the work-object tests: a recording sink, selection list files, a virtual PC with drives
// C: (the files), D: (the archives) and E: (restores), and runs of whole works through the exports.
#pragma once
#include "QorFile.h"
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <mutex>
#include <qorwin.h>
#include <string>
#include <testkit/testkit.h>
#include <vector>

namespace worktest {

namespace fs = std::filesystem;

// A bridge to UTF-8 so that UTF-16 texts can go into gtest output and into Dump.
inline std::string narrow(std::u16string_view s) {
    return qor_to_utf8(s);
}
inline std::u16string widen(std::string_view s) {
    return qor_from_utf8(s);
}

// A sink that records everything. Answers of the retry question come from retry (default: Ignore);
// hook runs inside every Message before it is recorded, finished inside Finished.
class Sink : public IQorNotify {
public:
    struct Msg {
        UINT code;
        std::u16string text;
    };

    // Runs hook and retry before taking the lock. The mutex is not recursive, so a callback may
    // call Texts, Has or Dump, but would deadlock if the lock were already held. Since recording
    // comes last, a hook does not yet find its own message in the list.
    int Message(UINT code, const WCHAR* text) override {
        std::u16string t = text ? text : u"";
        if (hook) hook(code, t);
        int answer = 0;
        // Codes below 0x100 are questions and get an answer: 5, the Ignore, when retry is unset.
        // Other codes return 0.
        if (code < 0x100) answer = retry ? retry(t) : 5;
        std::lock_guard g(m_mu);
        messages.push_back({code, t});
        return answer;
    }
    int Progress(int position, int seconds) override {
        std::lock_guard g(m_mu);
        progress.emplace_back(position, seconds);
        return 0;
    }
    void Finished(int r) override {
        // Runs before done is set, so Wait cannot return on this result until the callback has
        // ended.
        if (finished) finished(r);
        std::lock_guard g(m_mu);
        result = r;
        done = true;
        // Notified with the lock held: a waiting thread cannot leave Wait, and so cannot destroy
        // the sink, until this call is through.
        m_cv.notify_all();
    }

    // The result, once Finished has been called (-1 after a minute without it).
    int Wait() {
        std::unique_lock lk(m_mu);
        // The predicate also covers a Finished that came before Wait: done is already true and
        // nothing blocks.
        m_cv.wait_for(lk, std::chrono::seconds(120), [&] { return done; });
        return done ? result : -1;
    }
    std::vector<std::u16string> Texts(UINT code) {
        std::lock_guard g(m_mu);
        std::vector<std::u16string> v;
        for (auto& m : messages)
            if (m.code == code) v.push_back(m.text);
        return v;
    }
    // Takes no lock itself, because Texts does. The whole text must match, not a part of it.
    bool Has(UINT code, std::u16string_view text) {
        for (auto& t : Texts(code))
            if (t == text) return true;
        return false;
    }
    std::string Dump() {
        std::lock_guard g(m_mu);
        std::string s;
        for (auto& m : messages) s += qor_formatA("%x ", m.code) + narrow(m.text) + "\n";
        return s;
    }

    std::function<void(UINT, const std::u16string&)> hook;
    std::function<int(const std::u16string&)> retry;
    std::function<void(int)> finished;
    // Filled under m_mu. Read it directly only once the work has stopped; until then go through
    // Texts, Has or Dump.
    std::vector<Msg> messages;
    std::vector<std::pair<int, int>> progress;
    int result = -1;
    bool done = false;

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
};

// A UTF-16LE text file with its byte-order mark.
inline void WriteText(const std::string& host, std::u16string_view body) {
    std::u16string text = u"\xFEFF";
    text += body;
    std::string bytes;
    for (char16_t c : text) {
        // Low byte first, whatever the host's byte order: the mark U+FEFF becomes FF FE, and the
        // letter A becomes 41 00.
        bytes += (char)(c & 0xFF);
        bytes += (char)(c >> 8);
    }
    testkit::write_file(host, bytes);
}
// A selection list file: <QorFile>, the body, </QorFile>.
inline void WriteList(const std::string& host, std::u16string_view body) {
    std::u16string text = u"<QorFile>";
    text += body;
    text += u"</QorFile>";
    WriteText(host, text);
}

// The same n and seed give the same bytes, so a test can rebuild the expected content instead of
// keeping it.
inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte, as the low bits of such a generator repeat after short cycles. Seed
        // 0 gives x = 1013904223 first, hence the byte 0x3C.
        s[i] = (char)(x >> 24);
    }
    return s;
}
inline std::string Text(size_t n) {
    std::string s;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
    // For i = 0 to 4 the index is 0 to 4; i = 5 gives (35 + 1) % 6 = 0, so the five words start
    // over and the text repeats every 31 bytes. The last word may overshoot n, and resize cuts it.
    for (size_t i = 0; s.size() < n; ++i) s += words[(i * 7 + i / 5) % 6];
    s.resize(n);
    return s;
}

struct BackupArgs {
    std::u16string list = u"D:\\list.xml";
    std::u16string name = u"docs";
    BYTE type = 1;
    BYTE level = 1;
    UINT64 volume = 1 << 20;
    std::u16string comment;
    DWORD excludeFlag = 0;
    std::u16string excludeType;
};

class WorkTest : public ::testing::Test {
protected:
    void SetUp() override {
        c = pc.add_drive('C', "fixed", true);
        d = pc.add_drive('D');
        e = pc.add_drive('E');
        pc.install();
    }

    // Starts a work and waits for its end: Finished's result, or -2 when Start failed; the work's outcome
    // in outcome.
    int Run(DWORD type, void* request, Sink& sink) {
        // The request and the sink must stay alive until Run returns; the work has stopped by
        // then.
        IQorWork* w = QorCreateWork(type);
        if (!w) return -3;
        if (!w->Start(request, &sink)) {
            // Read before QorDestroyWork, which could change the thread's last error.
            startError = GetLastError();
            QorDestroyWork(w);
            sink.messages.push_back({0xFFFF, qor_format(u"Start failed with 0x%08x", startError)});
            return -2;
        }
        int r = sink.Wait();
        while (w->IsRunning()) Sleep(1);
        // Finished may arrive while the work is still running, so the outcome is read and the work
        // destroyed only after IsRunning turns false. The loop has no time limit, even after Wait
        // has given up with -1.
        outcome = FILEWORK_OUTCOME{};
        EXPECT_TRUE(QorGetWorkOutcome(w, &outcome));
        EXPECT_TRUE(QorDestroyWork(w));
        return r;
    }
    int Backup(const BackupArgs& a, Sink& sink) {
        // The settings only point into the strings of a. That holds because Run does not return
        // while the work runs.
        _FILE_BACKUP_SETTING_ s{};
        s.Path = u"D:\\";
        s.Basename = a.name.c_str();
        s.ListFile = a.list.c_str();
        s.ExcludeFlag = a.excludeFlag;
        s.ExcludeType = a.excludeType.c_str();
        s.MaxFileSize = a.volume;
        s.BackType = a.type;
        s.CompressLevel = a.level;
        s.Comment = a.comment.c_str();
        return Run(WORK_BACKUP, &s, sink);
    }
    // For tests that expect success: any result but 1 fails the test and prints the recorded
    // messages.
    int Backup(const BackupArgs& a) {
        Sink sink;
        int r = Backup(a, sink);
        if (r != 1) ADD_FAILURE() << sink.Dump();
        return r;
    }
    int Restore(const std::u16string& volume, const std::u16string& dest, Sink& sink,
                const std::u16string& list = u"D:\\restore.xml", BYTE overwrite = OVERWRITE_ALWAYS) {
        _FILE_RESTORE_SETTING_ s{};
        s.Path = u"D:\\";
        s.Basename = volume.c_str();
        s.ListFile = list.c_str();
        s.OverWrite = overwrite;
        s.DestPath = dest.c_str();
        return Run(WORK_RESTORE, &s, sink);
    }
    // Sets only the folder and the volume name; the zeroed settings leave the list and the
    // destination null.
    int Validate(const std::u16string& volume, Sink& sink) {
        _FILE_RESTORE_SETTING_ s{};
        s.Path = u"D:\\";
        s.Basename = volume.c_str();
        return Run(WORK_VALIDATE, &s, sink);
    }

    // Takes a path relative to C: with forward slashes and creates missing parent folders first.
    void File(const std::string& rel, const std::string& data) {
        fs::create_directories(fs::path(c + "/" + rel).parent_path());
        testkit::write_file(c + "/" + rel, data);
    }

    testkit::VirtualPC pc;
    // Host directories behind the drives, for preparing and checking files; the requests
    // themselves use Windows paths such as D:\.
    std::string c, d, e;
    DWORD startError = 0;
    // Set only by a Run whose Start succeeded; after -2 or -3 it is left as it was.
    FILEWORK_OUTCOME outcome;
};

} // namespace worktest
