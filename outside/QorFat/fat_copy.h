// The file-system copy behind libqorfat_partition_copy.
#pragma once
#include "QorFat.h"

namespace qorfat {

// 0 on success; -1 on failure (reported, one more error counted) or after a stop request (not counted).
int copy_partition(FS_COPY_CONTEXT* context);

} // namespace qorfat
