// What the disc-tool adapters (cdrecord.exe, mkisofs.exe, cdburn.exe) share: their own name in error
// lines, output in the machine's ANSI code page, the tools' path forms, the virtual recorder's writes and
// a real tool run as a child that dies with its adapter.
#pragma once
#include <qorwin.h>
#include <qorwin/recorder.h>
#include <functional>
#include <string>
#include <vector>

namespace adapter {

// The program folder of this program in "/cygdrive/" form ("/cygdrive/Z/tmp/x/bin/").
std::string self_prefix();

// Writes UTF-8 text to standard output in the ANSI code page (unchanged bytes when it cannot carry them).
void out(const std::string& utf8);
void line(const std::string& utf8);
// An error line: the program folder, "TOOL: " and the text.
void error(const char* tool, const std::string& utf8);

// A tool's path argument back to Windows: "/cygdrive/X/..." (and "/cygdrive///server/share/..."), the
// slash form "X:/..." and "//server/share/...", or a Windows path; false for any other form.
bool to_windows(const std::string& arg, std::u16string& win);
// ... and on to the host path.
bool to_host(const std::string& arg, std::string& host);
std::string utf8(const std::u16string& s);

// Starts argv[0] (an absolute host path) with standard output and error in one pipe; each line (with its
// end byte: LF, CR or none at the end) goes to relay. The child is killed when this process dies. Its
// exit status; 127 when it cannot start.
int run_child(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& relay);

// A write of an image file onto a virtual recorder's medium, from sector 0.
struct WriteJob {
    qor::recorder::Recorder rec;
    std::string image;   // host path
    uint64_t pad = 0;    // zero bytes after the image
    bool dummy = false;  // changes nothing
    bool fixate = true;  // complete, else appendable
    // Called once per MiB with the MiB written so far (0 first); the capacity warning before writing.
    std::function<void(uint64_t doneMiB, uint64_t totalMiB)> progress;
    std::function<void()> too_large;
};
enum class WriteResult { Done, NoMedium, NotWritable, NotBlank, WriteError, ReadError };
WriteResult write_medium(const WriteJob& job);

} // namespace adapter
