// The SDK's small entry points: session getters and export, metrics, the
// advertising decision, random text, a file download, a secure wipe, the log
// file, and the header block of a container held in memory.
#pragma once
#include <cstdint>
#include <string>

#include "sdk/sdksession.h"

std::string vantixExportSession(SdkSession* session);
int64_t vantixGetCurrentCredits(SdkSession* session);
std::string vantixGetMetrics(SdkSession* session);
int64_t vantixDisplayAds(SdkSession* session);
std::string vantixGetMachineKey();
std::string vantixGetUserName(SdkSession* session);
std::string vantixGetUserRealName(SdkSession* session);
std::string vantixGetTransactionIds(OpObject* opObj);
std::string vantixRandomHex(int64_t bits);
int64_t vantixDownloadFile(SdkSession* session, const std::string& url, const std::string& path);
int64_t vantixSetLogFile(const std::string& path);
int64_t vantixWipeFile(const std::string& path);
std::string vantixParseHeader(OpObject* opObj, const std::string& key);
std::string getHeadersFromMemory(const OpObject* opObj);
int64_t isHtmlText(const std::string& text);
// 1-based position of `find` in `text` from the 1-based `start` on, letter
// case ignored; 0 when absent.
int64_t findTextNoCase(const std::string& text, const std::string& find, int64_t start);
