// For the core library's tests: the trace file of this test program, written into a folder of the test's
// own on a virtual PC, so that a test can read the lines its code traced.
#pragma once
#include "QorDebug.h"
#include <testkit/testkit.h>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace testtrace {

// This program's file name, as the trace names its file.
inline std::string program_name() {
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    CString s(path);
    return qor_to_utf8(s.Mid(s.ReverseFind(u'\\') + 1).str());
}

// The text of the trace file below a host folder after its byte-order mark, as UTF-8; "<no BOM>" when the
// file is missing or does not start with one.
inline std::string trace_text(const std::string& folder) {
    std::string bytes = testkit::read_file(folder + "/Trace/" + program_name() + ".txt");
    if (bytes.size() < 2 || (unsigned char)bytes[0] != 0xFF || (unsigned char)bytes[1] != 0xFE)
        return "<no BOM>";
    std::u16string w((bytes.size() - 2) / 2, u'\0');
    memcpy(w.data(), bytes.data() + 2, w.size() * 2);
    return qor_to_utf8(w);
}

// A virtual PC whose program folder (P:) is a new host folder with the given [Trace] settings; the trace
// is set up there at once. When it goes, the trace is set up again where the program really lies.
class TraceFolder {
public:
    explicit TraceFolder(const std::string& settings = "Level=3\r\n") {
        m_folder = m_pc->root() + "/programs";
        mkdir(m_folder.c_str(), 0755);
        m_pc->add_drive_folder('P', m_folder);
        m_pc->set("Machine", "ProgramFolder", m_folder);
        testkit::write_file(m_folder + "/Settings.ini", "[Trace]\r\n" + settings);
        m_pc->install();
        GetTraceCfg();
    }
    ~TraceFolder() {
        m_pc.reset(); // the previous machine again
        GetTraceCfg();
    }
    TraceFolder(const TraceFolder&) = delete;
    TraceFolder& operator=(const TraceFolder&) = delete;

    const std::string& folder() const { return m_folder; }
    // The lines traced so far ("" before the first; the file's form is tested on its own).
    std::string text() const {
        std::string t = trace_text(m_folder);
        return t == "<no BOM>" ? std::string() : t;
    }

private:
    std::unique_ptr<testkit::VirtualPC> m_pc = std::make_unique<testkit::VirtualPC>();
    std::string m_folder;
};

} // namespace testtrace
