// The SDK's process-wide values: its start-up initialisation and the folder it keeps its files in.
#pragma once
#include <cstdint>
#include <string>

// Once per process: chooses the SDK's trust anchors and whether certificates
// are verified (always, in this build). Later calls do nothing. Returns 0.
int64_t InitGlobals();
// Whether InitGlobals has run.
bool sdkGlobalsReady();

// The home folder (HOME) with a trailing "/"; unless flag is 1, followed by
// ".vantix/", which is created when it is not a folder yet (the result of the
// creation is not looked at).
std::string GetSdkDataPath(int64_t flag);
