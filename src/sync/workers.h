// The thread procedures of the long-running workers that the start-up launches, each with the application state as its parameter.
#pragma once

#include "protocol/tWs.h"  // wsThread, "tWs": the notification thread lives with the protocol

struct AppState;

void pullThread(AppState* state);      // "tPull"
void pushThread(AppState* state);      // "tPush"
void ulThread(AppState* state);        // "tUpload"
void dlThread(AppState* state);        // "tDownload"
void activityThread(AppState* state);  // "tActivity"
