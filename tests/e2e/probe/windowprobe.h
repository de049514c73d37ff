#pragma once

#include <string>

namespace vt {

// Answers a test's questions about the windows a program shows, read through
// the toolkit on the program's GUI thread (no accessibility bus, no pixels).
// A test creates <name>.want in `folder`; within a turn or two of the main
// loop the program writes <name>.json there whole (renamed into place) and
// removes the want:
//   buttons.want -> [{"window", "label", "x", "y"}]: each shown button, its
//                   text and its middle on the root window;
//   texts.want   -> [{"window", "text"}]: each shown label (those inside
//                   buttons too) and entry (a password's left out), in the
//                   order of the window's widget tree.
// A client's program, the shipped one too, gets it as a GTK module that GTK
// loads as it starts (libvt_windowprobe.so through GTK_MODULES, the folder in
// VANTORO_PROBE_FOLDER: tests/support/e2eclient.cpp); every loop of the GUI
// thread turns the default main context, the modal questions' too, so the
// probe is answered wherever the program waits.
void startWindowProbe(const std::string& folder);

}  // namespace vt
