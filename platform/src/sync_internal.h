// Named objects of the synchronisation calls (internal to the platform layer).
#pragma once
#include "qorwin/types.h"
#include <string>
#include <string_view>

namespace qor {

// The host folder of the named objects' lock files (created when missing); false when it cannot be had.
bool named_object_folder(std::string& dir);
// The lock file's name for an object name: "Global\" and "Local\" dropped, every character but letters,
// digits, '-', '_' and an inner '.' escaped, so a name never leaves the folder. ERROR_SUCCESS or the
// code CreateMutexW fails with.
DWORD named_object_file(std::u16string_view name, std::string& file);

} // namespace qor
