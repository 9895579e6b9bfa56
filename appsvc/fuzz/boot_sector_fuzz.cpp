// libFuzzer target: the checks of a disk's first 18 sectors over any bytes (short inputs end in zeros).
// The class must be one of the seven, agree with the two table checks it is built from, and the mark
// search must stay inside the sector.
#include "QorGrubInst.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the 18 sectors on the heap, so a read past them is seen.
    BYTE* s = (BYTE*)malloc(QOR_GRLDR_SIZE);
    memset(s, 0, QOR_GRLDR_SIZE);
    memcpy(s, data, size < QOR_GRLDR_SIZE ? size : QOR_GRLDR_SIZE);
    int cls = ClassifyBootSector(s);
    int full = FullTableProbe(s), simple = SimpleTableCheck(s);
    if (cls < 0 || cls > 6 || full < 0 || simple < 0 || simple > 4) abort();
    if ((cls == 1) != (full == 0)) abort();
    if (cls == 2 && simple == 0) abort();
    if (cls > 2 && simple != 0) abort();
    IsMyGrldrMbr(s);
    free(s);
    return 0;
}
