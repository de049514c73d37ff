// The body shared by worker threads whose subsystem does not exist yet: they keep their place in start-up and shutdown.
#pragma once

struct AppState;

// Names the thread, opens its database connection, sleeps until the quit flag
// is set (woken by it at once), and closes the connection.
void runIdleWorker(AppState* state, const char* threadName);
