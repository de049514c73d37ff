// The program's spine: start-up in its fixed order, the worker threads, shutdown and restart.
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/cmdline.h"

struct AppState;
struct DataPaths;

// Exit code for a database whose schema could not be brought up to date.
inline constexpr int EXIT_SCHEMA_UPDATE_FAILED = 69;
// Exit code for an option the program does not know (the usage text was shown).
inline constexpr int EXIT_UNKNOWN_OPTION = 2;

// The loop that runs on the thread "main" once the workers are up, instead of
// the headless mainGui (the GUI loop, the end-to-end test program). Installed
// before vantoroMain runs; its result is the loop's return code.
using MainLoopHook = int64_t (*)();
void setMainLoopHook(MainLoopHook hook);
MainLoopHook mainLoopHook();

// Installs the box model's handlers in the layers below it (the provider's
// "box gone"). The start-up does it before the workers start.
void installBoxModelHandlers();

// Runs once the options are parsed; true when the program has windows (it
// then installs its main loop hook itself). Without a hook: headless.
using GuiInitHook = bool (*)();
void setGuiInitHook(GuiInitHook hook);

// The whole life of the process; its result is the exit code.
int vantoroMain(int argc, char** argv);

// Starts a worker thread running proc(param) and logs "Launched thread: ..."
// at VERB. The handle is not joinable when no thread could be made.
std::thread launchBgTread(void (*proc)(AppState*), AppState* param, const std::string& name);
// Waits up to `ms` for a thread started by launchBgTread. true when it ended
// (it is joined) or never ran; false when it is still running (it is let go).
bool waitForThread(std::thread& handle, int64_t ms);

// The shutdown's waits: up to 1000 ms for each worker thread and up to 10 s
// for the folder threads. Then frees the queues that no running thread can
// touch any more; a queue that a thread still running may use is only closed
// (its waiters wake, pushes are handed back) and kept. true when every thread
// ended.
bool shutdownWorkers();

// SIGTERM and SIGINT request the end (QuitFlag::request): every loop, the
// windows' too, ends and the program goes through its ordinary shutdown.
void installQuitSignals();

// Clears what an earlier run left in flight, on the calling thread's
// connection: in-flight state bits, activity stamps, unposted versions and
// files, the 'fileDeleted' settings rows; boxes refused by the provider are
// reported (event 17), boxes marked deleted are removed. Returns 0.
int64_t startupCleanup();

// Whether a file name is a temporary name that a rewrite of the settings,
// identity or database file made (<name>.tmp-XXXXXX, <name>.new-XXXXXX, with
// the database's -journal, -wal or -shm beside the latter).
bool isStaleTempName(const std::string& name);
// Deletes such files directly in the folder (not below it, links not
// followed): what a run killed during a rewrite left. Run only by the
// instance that holds the instance lock. Returns the number deleted.
int64_t removeStaleTempFiles(const std::string& folder);

// Moves each post/<x> whose objectName file names a valid object to
// uploads/<name>; keeps a post/<x> with a "posting" record but no object
// name (stamping when its attempt ended, if it does not say); deletes every
// other entry of post/. Returns 0.
int64_t resumeInterruptedPosts(const DataPaths& paths);

// The argument vector of a restart: "-v" (with -v), "-l" and the log path
// when -l had a value, then the elements of restartArgs.
std::vector<std::string> restartArgv(const OptionMap& options, const std::string& restartArgs);
