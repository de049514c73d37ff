#include "store/boxuid.h"

// PENDING: HashOfString and hexToZBase32 from the SDK.
std::string makeBoxUid(int64_t, const std::string&, int64_t) { return {}; }
std::string boxUidFromHex(const std::string&) { return {}; }
