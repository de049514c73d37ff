// The accept invitation window: a box shared by another member, offered by an
// invitation file or by the user's box list, becomes one of the user's boxes
// under a folder name the user chooses.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string>

struct InvitationRecord;  // protocol/proto.h

// Whether `name` (as typed) can become the folder of the offered box whose
// z-base-32 uid is `uid`, under `boxRoot` (ending with "/"): 0 yes; 125 no
// usable folder name (the new box window's rules); 73 another box of exactly
// that name is recorded (whether its folder is there or not); 76 a file or
// folder of that name is in the box root.
int64_t acceptNameCheck(const std::string& name, const std::string& uid, const std::string& boxRoot);

// The window for one offer, which it reads and changes (name, description,
// state). A "Do not ask again" answer to an offer from the box list answers
// the offers of the next 30 seconds without showing the window. 0 when
// closed, 99 when it cannot be built.
int64_t wAccept(int64_t parent, InvitationRecord& invitation);

// Forgets the remembered answer (a new run of the program starts without one).
void forgetAcceptAnswer();
