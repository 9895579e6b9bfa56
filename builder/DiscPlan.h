// The disc plan: the image files spread over discs, the first one carrying the recovery console.
#pragma once
#include <qorwin.h>

class CBuilderApp;

// One disc of the plan.
struct CD_DISC_DATA {
    BOOL bootable = FALSE;    // the disc carries the recovery console
    CAtlArray<CString> files; // the image files put on it, full paths
};

// A file takes whole 2,048-byte sectors on a disc.
constexpr UINT64 kDiscSector = 2048;
// Room kept on every disc for the ISO file system's own structures.
constexpr UINT64 kDiscFsReserve = 2097152;
inline UINT64 RoundToDiscSector(UINT64 bytes) {
    return (bytes + kDiscSector - 1) / kDiscSector * kDiscSector;
}

// Builds the plan of the application object (its image files, recovery size and disc capacity) in
// place of the previous one: disc 1 bootable, each file in list order on the last disc unless it would
// overflow it (a disc of 4 GiB or more keeps disc 1 below 4 GiB), discs never revisited. Each file
// counts its size rounded up to 2,048 and every disc keeps 2 MiB for the file system. FALSE after a
// box when a file cannot be read or is larger than a disc.
BOOL BuildDiscPlan(CBuilderApp& app);
// The review page's summary of the plan.
CString DiscSummary(const CBuilderApp& app);
