// Synchronisation objects (placeholder until the sync calls land).
#include "kobject.h"
namespace qor {
KRef adopt_sync_object(int) { return nullptr; }
} // namespace qor
