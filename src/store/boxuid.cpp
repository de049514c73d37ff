/*
 * Hashes text such as "a/:7" (URL "a/", server id 7), so a missing slash changes the uid.
 */
#include "store/boxuid.h"

#include "core/appstate.h"
#include "crypto/hash.h"

std::string makeBoxUid(int64_t serverId, const std::string& providerUrl, int64_t form) {
  std::string url = providerUrl.empty() ? getSetting("providerUrl") : providerUrl;
  int64_t error = 0;
  return HashOfString(url + ":" + std::to_string(serverId), "sha-1", &error, form);
}
