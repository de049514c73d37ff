// Box containers (.vnx / .vnxo): writing the text that lets a member join a box, reading it back and opening its credentials with the key from the provider's clearing service.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/proto.h"  // InvitationRecord

// Result codes besides 0 (the SDK's numbers).
inline constexpr int64_t VNX_BAD_LINE = 59;        // a required line is missing or invalid
inline constexpr int64_t VNX_FILE_MISSING = 60;    // the invitation file is missing or empty
inline constexpr int64_t VNX_NO_TEXT = 62;         // no container text
inline constexpr int64_t VNX_NO_MEMORY = 68;
inline constexpr int64_t VNX_UNREADABLE = 69;      // the file cannot be read, or the hash cannot be made
inline constexpr int64_t VNX_BAD_RECIPIENT = 72;   // the recipient's e-mail address is invalid
inline constexpr int64_t VNX_AUTH_LEVEL = 76;      // the account is not sufficiently authenticated
inline constexpr int64_t VNX_BAD_CIPHER = 80;      // the container's cipher is not accepted

// Permission bits of the box owner's own container.
inline constexpr int64_t VNX_OWNER_PERMISSIONS = 0xFFFFFF;

// The cipher names a container may name, separated by blanks.
inline constexpr const char* VNX_ACCEPTED_CIPHERS = "AESECB ecb-aes-256 cbc-aes-256 cbc-tf-256";

// ---- the operations the box requests and windows call ----

// Writes the recipient's container for the box and registers its key and
// hash at the provider's clearing service (protocol "XO" for the owner's
// permissions, else "X", valid for 3 days). Returns the text, or "" on
// failure. transactionId receives the clearing transaction's id (0 on
// failure); when no session can be had only `error` is written, so callers
// set transactionId to 0 first. error: 0, 72, 76, or the failing call's code.
std::string composeVantoro(const std::string& providerUrl, const std::string& recipient,
                           const std::string& senderName, const std::string& senderAddress, int64_t serverId,
                           const std::string& boxName, const std::string& boxDescription,
                           const std::string& objectName, const std::string& boxKey, const std::string& accessCode,
                           const std::string& subject, int64_t permissions, const std::string& ownerAddress,
                           int64_t& transactionId, int64_t& error);

// Reads a container from the file at `path`, or from `text` when the path is
// empty. The record holds the plain lines; its credentials are still sealed
// (decryptVantoro opens them). Null on failure with error 59, 60, 62, 68, 69
// or the uid conversion's code.
std::unique_ptr<InvitationRecord> readVantoro(const std::string& path, const std::string& text, int64_t& error);

// Asks the clearing service for the box key of the record's container and
// opens the object name, provider URL and access code with it. 0, or 59, 69,
// 80, the session's, the provider's or the failing crypto call's code.
[[nodiscard]] int64_t decryptVantoro(InvitationRecord* record);

// Line feeds, tabs and double quotes as "\n", "\t" and "\q"; backslashes stay.
std::string escapeDescription(const std::string& text);

// ---- the container format underneath ----

// Everything a container says besides its cipher line, credentials in the clear.
struct ContainerContent {
  std::string recipient;
  std::string sender;
  std::string senderAddress;
  std::string ownerAddress;
  std::string creationDate;  // "%yyyy/%mm/%dd %hh:%ii:%ss", local time
  std::string certificate;   // the sender identity's public fields joined by "|"
  int64_t boxId = 0;
  int64_t permissions = 0;
  std::string boxName;
  std::string boxDescription;  // plain; escaped when written
  std::string boxZUid;
  std::string boxUid;
  std::string objectName;   // sealed when written
  std::string providerUrl;  // sealed when written
  std::string accessCode;   // sealed when written
};

// The 18 lines of the container, each ended by a line feed, with the three
// credentials encrypted by "cbc-aes-256" under boxKey and iv. Carriage
// returns never reach the text, and a line feed in a one-line value becomes a
// blank, so the text hashes the same for the writer and every reader. "" on
// failure with the cipher's code in error.
std::string writeContainerText(const ContainerContent& content, const std::string& boxKey, const std::string& iv,
                               int64_t& error);

// The trimmed value of the line that begins with key and "=" (the key's case
// does not matter); "" when no line does. Only whole lines count: a key
// named inside another line's value is not a line of its own.
std::string containerValue(std::string_view text, std::string_view key);

// The upper-case hex SHA-256 of the text's bytes ("" when it cannot be made).
std::string containerHash(const std::string& text);

// Splits a "Cipher" value into name and IV. 0 when the name is exactly one of
// the accepted names, else 80 (logged).
[[nodiscard]] int64_t checkContainerCipher(const std::string& cipherValue, std::string& name, std::string& iv);

// The identity hash the key request carries for a "Certificate" value: the
// SHA-256 of PublicKey, KeyDate, OwnerName, OwnerOrganisation, OwnerType and
// AuthLevel of a certificate whose UserID is above 1, else "".
std::string certificateIdentityHash(const std::string& certificate);

// The box key that a "messageKey" of the clearing service carries: the
// message key decrypted with "ecb-aes-256" under the clearing session key.
// "" on failure with the code in error.
std::string boxKeyOfMessageKey(const std::string& messageKeyHex, const std::string& clearingSessionKey,
                               int64_t& error);

// Opens the record's three sealed credentials with the box key (the cipher
// and IV of the "Cipher" line) and checks what they say before the box can be
// installed: the provider URL is https, and the box uid recomputed from it and
// the box id equals the container's. Fills objectName, providerUrl,
// accessCode and boxKey only on success. 0, 59, 80 or the cipher's code.
[[nodiscard]] int64_t openContainerCredentials(InvitationRecord& record, const std::string& boxKey);
