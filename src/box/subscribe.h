// Download subscription: which files and versions of a box are wanted on this computer.
#pragma once
#include <cstdint>
#include <string>

// Sets (isOn != 0) or clears the subscription of one file (isFile 1), of every
// file at or below a folder (isFile 0; "" is the whole box), or, with an
// object name, the kept mark of that version of the file named by filePart.
// extraBits are set or cleared together with the subscription bit.
// Subscribing asks for a pull of the box; unsubscribing hands over to
// cleanSubscribeVersions. 1 done; 0 for box id 0, a file part that is not a
// valid box path, or a failure; when unsubscribing, the clean-up's result.
int64_t setSubscribe(uint8_t isFile, int64_t boxId, const std::string& boxName, const std::string& filePart,
                     int64_t isOn, const std::string& objectName, int64_t extraBits);

// Resets the download state of the versions no longer wanted at or below
// filePart, deletes the local copies there (only without an object name, and
// only copies that equal a version that reached the provider) and removes the
// cached objects. With an object name only the file named by filePart is
// cleaned, sparing that version and every kept one. 1 done; 0 when the reset
// failed or the file part is not a valid box path.
int64_t cleanSubscribeVersions(int64_t boxId, const std::string& filePart, const std::string& objectName);

// The user's "Local" on for one file (isFile 1) or everything at or below a
// folder (isFile 0; "" the whole box): the versions there lose their corrupt
// mark, so that the download selectors may fetch them again. 1 done, 0 for
// box id 0, an unusable file part or a failed update.
int64_t clearCorruptVersions(uint8_t isFile, int64_t boxId, const std::string& filePart);
