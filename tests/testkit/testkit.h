// Test helpers shared by the unit and end-to-end tests.
#pragma once
#include <string>

namespace testkit {

// A fresh host folder under /tmp, removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Whole-file helpers on host paths.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

} // namespace testkit
