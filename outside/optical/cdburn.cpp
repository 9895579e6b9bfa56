// cdburn.exe X: "IMAGE": writes an ISO image onto the medium of the recorder at a letter.
#include "adapter.h"
#include <cstdio>

using adapter::line;

namespace {

// Prints the text under the tool's name and hands the exit code back, so that main can end with
// "return fail(...)". Code 2 marks bad arguments or a recorder that cannot be used; the default 1
// marks a burn that write_medium() did not finish.
int fail(const std::string& text, int code = 1) {
    line("cdburn: " + text);
    return code;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("Usage: cdburn.exe X: IMAGE", 2);
    std::string letter = argv[1];
    qor::recorder::Recorder r;
    if (letter.size() != 2 || letter[1] != ':' || !qor::recorder::find_letter((WCHAR)letter[0], r))
        return fail("No recorder at '" + letter + "'.", 2);
    std::u16string win;
    std::string host;
    DWORD err = 0;
    if (!adapter::to_windows(argv[2], win) || !qor::recorder::to_host(win, host, &err))
        return fail(std::string("Bad image path '") + argv[2] + "'.", 2);
    // A non-empty device means a real drive. write_medium() serves only virtual recorders, so this
    // test has to come before the job is built.
    if (!r.device.empty()) return fail("Real drives are written through cdrecord.exe.", 2);
    adapter::WriteJob job;
    job.rec = r;
    job.image = host;
    job.progress = [](uint64_t done, uint64_t total) {
        char buf[64];
        // A total of 0 MiB counts as finished, which also avoids the division by zero; 3 of 12 MiB
        // prints "  25.0% done".
        snprintf(buf, sizeof buf, "  %.1f%% done", total ? (double)done * 100.0 / (double)total : 100.0);
        line(buf);
    };
    job.too_large = [] { line("cdburn: The image does not fit on the medium."); };
    switch (adapter::write_medium(job)) {
    case adapter::WriteResult::NoMedium:
        return fail("No media present.");
    case adapter::WriteResult::NotWritable:
    case adapter::WriteResult::NotBlank:
        return fail("The media is not blank or not writable.");
    case adapter::WriteResult::ReadError:
        return fail("Cannot read the image.");
    case adapter::WriteResult::WriteError:
        return fail("A write error occurred.");
    case adapter::WriteResult::Done:
        break;
    }
    line("Finished Writing");
    line("Synchronizing Cache: burn successful!");
    return 0;
}
