// Tests only: the test kit's channel recorder, handed to the disk model.
#pragma once
#include "win_disk.h"
#include <testkit/gui_recorder.h>

class ScriptedGui : public testkit::GuiRecorder {
public:
    ScriptedGui() : GuiRecorder({libqordisk_set_thread_gui}) {}
};
