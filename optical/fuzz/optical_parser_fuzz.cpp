// Fuzz target of the two tool-output parsers: the recorder table's cdrecord parser and the runner's
// parser, fed lines as the pipe cuts them.
#include "OpticalInternal.h"
#include <cstddef>
#include <cstdint>
#include <string>

// The first byte sets up the whole run: 0x1D gives mode 5, so ops[2], operation 3, and 0x1D >> 3
// makes m_totalMiB 3. Modes 0 to 2 go to the device manager instead, with the mode as m_phase.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static CDeviceManager* dm = new CDeviceManager;
    const int mode = data[0] % 8;
    std::string line;
    auto deliver = [&] {
        if (line.empty()) return;
        if (mode < 3) {
            dm->m_phase = mode;
            dm->FlushOutput(line.c_str());
        } else {
            Core().FlushOutput(line.c_str());
        }
        line.clear();
    };
    if (mode >= 3) {
        static const int ops[] = {0, 1, 3, 4, 6};
        Core().Reset(ops[mode - 3], nullptr);
        Core().m_totalMiB = data[0] >> 3;
        Core().m_trackSizes = {1, 2};
    } else {
        // The manager outlives a single input, so these are set again lest the previous input's
        // values carry over.
        dm->m_count = 0;
        dm->m_capIndex = dm->m_optionIndex = data[0] >> 3;
    }
    for (size_t i = 1; i < size && i < 8192; ++i) {
        char c = (char)data[i];
        // A separator is dropped, while the character that meets a full line of 1,023 starts the
        // next one.
        if (c == 0 || c == Core().LineEnd() || c == '\r' || c == '\b' || line.size() >= 1023) {
            deliver();
            if (c == 0 || c == Core().LineEnd() || c == '\r' || c == '\b') continue;
        }
        line += c;
    }
    deliver();
    return 0;
}
