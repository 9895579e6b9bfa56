// Files (placeholder until the file calls land).
#include "kobject.h"
namespace qor {
KRef adopt_file_object(int, const struct stat&) { return nullptr; }
} // namespace qor
