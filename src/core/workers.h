// The thread procedures of the long-running workers that the start-up launches, each with the application state as its parameter.
#pragma once

struct AppState;

void pullThread(AppState* state);      // "tPull"
void pushThread(AppState* state);      // "tPush"
void wsThread(AppState* state);        // "tWs"
void ulThread(AppState* state);        // "tUpload"
void dlThread(AppState* state);        // "tDownload"
void activityThread(AppState* state);  // "tActivity"
