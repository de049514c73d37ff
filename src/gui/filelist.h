// The file list: the folders and files directly inside the box or folder
// selected in the tree, with their local-copy status, size, date and publish
// mark, or a box's trash. Works through the ListView interface, so its logic
// runs headless in tests.
#pragma once
#include <cstdint>
#include <string>

struct treeEntry;

// The local-copy symbol of a file row ("" unless subscribed).
std::string fileStatusSymbol(int64_t fileState, int64_t versionState);
// The publish mark one version gives its file; fileObject and versionObject
// tell an older version from the current one.
std::string publishMark(int64_t fileState, int64_t versionState, const std::string& fileObject,
                        const std::string& versionObject);

// Refills the file list for the tree's selection, keeps the selected file
// (by id) and refreshes the version details.
void updateFiles();
// Appends the rows of the folder or box that a tree entry stands for. 0.
int64_t updateBoxFiles(const treeEntry& entry);

// Whether opening the file would run it rather than show it: an executable
// bit, or a desktop launcher.
bool opensAProgram(const std::string& localPath);
// A click of any kind on the file list's rows (toolkit event type).
void fileListEvent(int64_t type);
