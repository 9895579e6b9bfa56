// Validation: every stored sector of every partition of a snapshot read back through the image reader,
// whose unit checks (frame magic values, CRC-32 of the stored and of the inflated data, inflation) find
// damage. Nothing is written. A job of the engine (one per process), on a worker thread.
#pragma once
#include "restore.h"

// Starts the validation of setting->psnap on a worker thread. FALSE for NULL, or (reported) when the
// thread cannot be started. The end arrives as WM_WORK_FINISHED (0, result): QOR_JOB_SUCCEEDED,
// QOR_JOB_FAILED (damage found, or a volume missing) or QOR_JOB_CANCELED; the same value is left in
// setting->result.
extern "C" QORAPI BOOL QorStartValidation(_RESTORE_SETTING_* setting);

// ---- Inside the library ----

// Reads every stored sector of one image partition. 0, -1 after an error or a stop.
int validate_copy(BACKUP_PARTITION_INFO* part);
