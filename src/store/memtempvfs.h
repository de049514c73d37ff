// A SQLite VFS that keeps every temporary file in the process's memory and hands every named file to the default VFS.
#pragma once

// The VFS's name, registered (not as the default) on the first call. A
// connection opened through it may keep SQLite's temporary store in "files"
// (temp_store 1): sorter spills, temporary tables and indexes, the temp
// schema and statement journals then are buffers in memory, never files in
// the temporary folder, and SQLite's sorter packs its records into blocks
// instead of allocating each one as it does with temp_store 2.
const char* memoryTempVfsName();
