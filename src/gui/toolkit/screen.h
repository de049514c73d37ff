// The screen the windows are placed on: the size of the display's first monitor.
//
// GUI thread only.
#pragma once
#include <cstdint>

// The first monitor's width and height in pixels; false (and 0 x 0) when
// there is no display or no monitor.
bool firstMonitorSize(int64_t* width, int64_t* height);
