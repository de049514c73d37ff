// The screen the windows are placed on: the size of the display's first
// monitor, and the area all its monitors cover together.
//
// GUI thread only.
#pragma once
#include <cstdint>

// The first monitor's width and height in pixels; false (and 0 x 0) when
// there is no display or no monitor.
bool firstMonitorSize(int64_t* width, int64_t* height);
// The width and height of the area from the top-left corner of the screen to
// the right and bottom edges of its farthest monitors (the whole screen with
// one monitor); false (and 0 x 0) when there is no display or no monitor.
bool screenSize(int64_t* width, int64_t* height);
