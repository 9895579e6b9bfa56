// A sink that records what the optical calls report, for the optical tests.
#pragma once
#include "QorOptical.h"
#include <mutex>
#include <string>
#include <vector>

// The recording methods take the lock, so reports may come from a worker thread while a test reads
// through texts(), which hands out copies made under the same lock.
class RecordingCdSink final : public ICdNotify {
public:
    struct Msg {
        UINT code;
        std::u16string text;
    };
    int Message(UINT code, const WCHAR* text) override {
        std::lock_guard g(lock);
        // A null text is kept as an empty string, so the code is still recorded.
        messages.push_back({code, text ? text : u""});
        return 0;
    }
    int Progress(int position, int) override {
        std::lock_guard g(lock);
        progress.push_back(position);
        return 0;
    }
    void Finished(int) override {}
    BOOL IsCancelled() override { return cancelled; }
    void SetWriting(BOOL w) override {
        std::lock_guard g(lock);
        writing.push_back(w);
    }

    // The messages of one code.
    std::vector<std::u16string> texts(UINT code) {
        std::lock_guard g(lock);
        std::vector<std::u16string> out;
        for (auto& m : messages)
            if (m.code == code) out.push_back(m.text);
        return out;
    }
    // Empties the three lists but leaves cancelled as the test set it.
    void clear() {
        std::lock_guard g(lock);
        messages.clear();
        progress.clear();
        writing.clear();
    }

    std::mutex lock;
    std::vector<Msg> messages;
    std::vector<int> progress;
    std::vector<BOOL> writing;
    BOOL cancelled = FALSE;
};
