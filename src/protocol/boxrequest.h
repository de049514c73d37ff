// The box endpoint's common request frame: composing, posting and reading a box request, and the client's reactions to the provider's failure codes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"

struct BoxCredentials;  // store/boxcreds.h

// Result codes of box requests besides the provider's own.
inline constexpr int64_t PROTO_OK = 0;
inline constexpr int64_t PROTO_OUTDATED_CLIENT = 4;  // the provider no longer accepts this client version
inline constexpr int64_t PROTO_BOX_FULL = 47;        // the box is over its size limit
inline constexpr int64_t PROTO_BAD_REPLY = 59;       // an answer that is not JSON, or unusable
inline constexpr int64_t PROTO_NO_FILE = 69;         // a chunk file or the upload folder cannot be found or read
inline constexpr int64_t PROTO_NOT_PLACED = 70;      // a verified chunk cannot take its final name
inline constexpr int64_t PROTO_INVALID = RC_INVALID;         // an argument (an object name) that cannot be used
inline constexpr int64_t PROTO_QUITTING = RC_STOPPED;        // the program is ending

// A request's members keep the order in which they are added.
using BoxRequest = nlohmann::ordered_json;

// The members every box request begins with, in their order: "clientOs",
// "clientVersion", "op", "email", "accessCode", "boxId".
// What becomes of a box that the provider says this member may no longer
// open: the box model (above this layer) installs it at start-up. It removes
// the box's records, keeping its folder, and returns 0 (also for a box that is
// gone already) or its failure code. Without one nothing is removed.
using BoxGoneHandler = std::function<int64_t(int64_t boxId)>;
void setBoxGoneHandler(BoxGoneHandler handler);
BoxGoneHandler boxGoneHandler();

BoxRequest boxRequestBase(const BoxCredentials& creds, const std::string& op);
// The request as it is sent: compact JSON.
std::string composeBoxRequest(const BoxRequest& request);
// The transfer limit in bytes per second that a setting ("speedUpload",
// "speedDownload", kB/s) asks for; 0 = none.
int64_t speedLimitOf(const char* key);
// The client's version text as requests carry it (no surrounding blanks).
std::string clientVersionText();

// Sends a request text (and, when filePath is not empty, that file as the
// form field "file", throttled by the setting "speedUpload") to
// providerUrl + "box.php". Returns the reply when its "status" is "OK", and
// also for the failure code 47; null otherwise. The calling thread's SDK
// error code is always set (0 success, 58 nothing received, 59 not JSON,
// else the provider's code, 0 counting as 99), its error text to the
// provider's "desc" after a failure status. The codes 4, 10, 47 and 48 are
// acted on here (notification; box removed locally keeping its folder; box
// marked gone once per run).
JsonDoc postToBox(int64_t boxId, const std::string& providerUrl, const std::string& fields,
                  const std::string& filePath);

// The check every operation on an existing box makes before it sends
// anything: 0 when the record's e-mail address and access code can be used
// and the box is not marked as having broken credentials, 99 otherwise.
[[nodiscard]] int64_t verifyBoxCreds(const BoxCredentials& creds);

// The explanation of a failure code: text code + 1000 of the error-message
// table; text 1999 when the code has no text of its own, text 2004 when it has
// one but no explanation. `detail` does not enter the result.
std::string serverErrorText(int64_t code, const std::string& detail, const std::string& value1,
                            const std::string& value2);

// The outdated-client notification (code 4) as the user sees it.
void notifyOutdatedClient();

// A request or reply text for log lines: access codes and member codes are
// replaced by "---ACCESSCODE---"; a text that is not a JSON object is shown by
// its length only.
std::string maskedRequestText(const std::string& text);

// The thread's last SDK error code and text.
int64_t lastBoxError();
std::string lastBoxErrorText();

// A fresh cipher recipe for the values one request encrypts: IV (32 upper-case
// hex digits) and "cbc-aes-256|" + IV. 0, or the crypto library's code (the
// recipe is then empty and nothing may be sent).
[[nodiscard]] int64_t newCipherRecipe(std::string& iv, std::string& recipe);
// A value encrypted under the box key with that IV, as hex. 0, or the crypto
// code (99 when the library answered nothing without a code).
[[nodiscard]] int64_t encryptBoxValue(const std::string& plain, const std::string& boxKey, const std::string& iv,
                                      std::string& out);
