// Starting external programs (from an argument vector, never through a shell), free disk space, opening URLs and files, login and host names.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Splits a parameter text into arguments: separated by blanks, tabs and line
// feeds; an argument that begins with a double quote runs to the next double
// quote (or the end of the line) and loses both quotes, so blanks inside stay.
// There is no escape character.
std::vector<std::string> splitParameters(std::string_view parameters);

// Starts `program` (looked up in PATH when it holds no "/") with the arguments,
// in `folder` ("" keeps the current folder). With wait 1 it waits for the end
// and returns standard output, each line followed by `separator`; standard
// error only reaches the log. Without wait the program is started detached and
// "" is returned. A program that cannot be started gives "" and a CRIT line;
// `started` (when given) tells that case apart from a program that wrote nothing.
std::string runArgv(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                    int64_t wait, const std::string& separator, bool* started = nullptr);

// runArgv with the arguments split from one parameter text by splitParameters.
std::string run(const std::string& program, const std::string& parameters, const std::string& folder, int64_t wait,
                const std::string& separator);

// Waits for the program and returns everything it wrote to standard output,
// followed by `separator` when it wrote anything; "" when it cannot be started
// (not logged). Standard error is not captured.
std::string RunProgramOutputArgv(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder, const std::string& separator);

// RunProgramOutputArgv with the arguments split from one parameter text.
// `hidden` has no effect on this platform.
std::string RunProgramOutput(const std::string& program, const std::string& parameters, const std::string& folder,
                             const std::string& separator, bool hidden);

// The bytes available to the user and the total size of the file system that
// holds `path` ("" for the current folder). 0 on success; 77 when the figures
// cannot be had (nothing is stored then). Either place may be null.
[[nodiscard]] int64_t getDiskSpace(const std::string& path, int64_t* freeBytes, int64_t* totalBytes);
// Tests replace the file system's figures: while a hook is set, getDiskSpace
// returns what it returns (and stores what it stores). An empty function
// restores the real figures.
using DiskSpaceHook = std::function<int64_t(const std::string& path, int64_t* freeBytes, int64_t* totalBytes)>;
void setDiskSpaceHook(DiskSpaceHook hook);

// The command (first word) of the desktop's default web browser, or "xdg-open".
std::string FindDefaultBrowser();

// Opens a URL in the default browser (targets starting with "http") or a file
// or folder with xdg-open. The target is passed as exactly one argument.
void openUrlOrFile(const std::string& target);

// The session's login name, or "unknown".
std::string GetUserName();

// The host name with blanks trimmed, or "unknown".
std::string GetComputerName();
