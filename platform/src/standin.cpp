// The virtual machine's services for the stand-ins of outside programs (qorwin/standin.h).
#include "machine.h"
#include "qorwin/standin.h"
#include "qorwin/wstr.h"

#include <string>

namespace qor::machine {

// Returned by value: the caller gets a copy of the list, and changing it does not alter the
// machine's own.
std::vector<Disk> described_disks() {
    return get().disks;
}

std::vector<Drive> shown_drives() {
    return get().drives;
}

std::string state_folder() {
    return state_file("");
}

// The callback fills in the changes and decides: on false letters.ini is kept as it is, whatever
// was put in the list.
bool update_letters(const std::function<bool(std::vector<LetterChange>& changes)>& decide, DWORD* err) {
    return update_state_ini(
        "letters.ini",
        [&](ini::Document& doc, bool, DWORD*) {
            std::vector<LetterChange> changes;
            if (!decide(changes)) return ini::Update::Keep;
            for (const LetterChange& c : changes) {
                // A partition of 0 or less stores "none" for the letter; disk 1 with partition 2
                // stores "1:2".
                std::u16string value = u"none";
                if (c.partition > 0)
                    value = qor_from_utf8(std::to_string(c.disk) + ":" + std::to_string(c.partition));
                doc.set(u"Letters", std::u16string(1, c.letter), value);
            }
            return ini::Update::Write;
        },
        err);
}

} // namespace qor::machine
