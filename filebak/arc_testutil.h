// Helpers shared by the archive tests: an owner that records what it is told, host <-> Windows paths.
#pragma once
#include "ArcOwner.h"
#include <functional>
#include <gtest/gtest.h>
#include <qorwin.h>
#include <string>
#include <testkit/testkit.h>
#include <utility>
#include <vector>

namespace arctest {

// A copy of a field of a packed record: gtest's macros bind references, which a packed field must not get.
template <class T> T V(T value) {
    return value;
}

// The Windows name of a host path (through Z:, the host's root).
inline CString win(const std::string& host) {
    std::u16string w = u"Z:";
    for (char c : host) w += c == '/' ? u'\\' : (char16_t)(unsigned char)c;
    return CString(w);
}

inline std::string narrow(std::u16string_view s) {
    return qor_to_utf8(s);
}

struct Question {
    int textIndex;
    std::u16string arg;
    DWORD lastError;
};

class TestOwner : public IQorArcOwner {
public:
    BOOL IsAborted() override { return aborted; }
    void AddProgress(UINT64 bytes) override { progress += bytes; }
    int NotifyText(UINT code, const WCHAR* text) override {
        messages.emplace_back(code, std::u16string(text ? text : u""));
        return 0;
    }
    const WCHAR* GetText(int index) override {
        switch (index) {
        case STR_CREATE_VSS_DONE:
            return u"Volume Shadow Service started for drive %c: successfully";
        case STR_CREATE_VSS_FAILED:
            return u"Volume Shadow Service is not supported for drive %c:(%s), running backup in archive "
                   u"mode";
        case STR_DIR_DATA:
            return u"Directory data";
        case STR_OPEN_VOL_FAIL:
            return u"Failed to open volume '%s'.\nCause: %s";
        case STR_OPEN_FILE_FAIL:
            return u"Failed to open file '%s'.\nCause: %s";
        default:
            return u"Invalid Index";
        }
    }
    BOOL NotifyRetry(int textIndex, const WCHAR* arg) override {
        DWORD e = GetLastError();
        questions.push_back({textIndex, std::u16string(arg ? arg : u""), e});
        BOOL again = retry ? retry(textIndex, arg) : FALSE;
        SetLastError(e);
        return again;
    }

    // Messages of one code.
    std::vector<std::u16string> texts(UINT code) const {
        std::vector<std::u16string> v;
        for (auto& m : messages)
            if (m.first == code) v.push_back(m.second);
        return v;
    }

    BOOL aborted = FALSE;
    UINT64 progress = 0;
    std::vector<std::pair<UINT, std::u16string>> messages;
    std::vector<Question> questions;
    std::function<BOOL(int, const WCHAR*)> retry;
};

// Bytes of a pattern that deflates well, and bytes that do not.
inline std::string text_bytes(size_t n) {
    std::string s;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
    for (size_t i = 0; s.size() < n; ++i) s += words[(i * 7 + i / 5) % 6];
    s.resize(n);
    return s;
}
using testkit::random_bytes;

} // namespace arctest
