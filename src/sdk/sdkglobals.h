// The SDK's process-wide values: its start-up initialisation (trust anchors from the key table), the built-in default identity and the folder it keeps its files in.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "core/datapaths.h"  // GetSdkDataPath

// Set by InitGlobals before the worker threads start and only read afterwards.
struct SdkGlobals {
  std::string clearingKeyId;
  std::string clearingKey;
  // Handed to every connection context the SDK makes. Always 0: no switch of
  // this program turns certificate checks off for the SDK.
  uint8_t ignoreCertificates = 0;
  int64_t minProviderKeyIndex = 2;
  int64_t maxProviderKeyIndex = 4;
  int64_t utf8Mode = 0;
};

// Once per process: takes the clearing key and the accepted provider key
// indexes from the key table. In the developer build VN_CLKEYID=1 selects the
// development clearing key and VN_PLSKEYID > 0 admits the development provider
// key; a release build ignores both. Later calls do nothing. Returns 0.
int64_t InitGlobals();
// Whether InitGlobals has run.
bool sdkGlobalsReady();
// A copy of the globals (InitGlobals runs first when it has not yet).
SdkGlobals sdkGlobals();
void setSdkUtf8Mode(int64_t flag);

// The provider signature keys by index (0 to 4), filled from the key table on
// first use; an index outside the table gives "".
std::string providerKey(int64_t index);

// The built-in default identity as key=value lines: the public part from the
// key table and the private key from the configuration value
// builtInIdentityPrivateKey (first value line of the file
// BUILTIN_IDENTITY_KEY_FILE in the data folder), whose default is the key
// table's. Read once per process.
std::string getBuiltInIdentityText();
inline constexpr const char* BUILTIN_IDENTITY_KEY_FILE = "builtinidentity.conf";
// Tests: read the file from another place ("" = the data folder) and forget
// what was read.
void setBuiltInIdentityKeyFile(const std::string& path);


// Tests only: forget the initialisation so that InitGlobals runs again.
void resetSdkGlobalsForTest();
