// Composes a mail (text, HTML alternative, attachments) into encoded MIME bytes and hands them out in chunks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Called during an SMTP upload with the percentage of the message handed out.
using MimeProgressCallback = void (*)(int64_t percent);

// One block of encoded message bytes (in a MimeWriterState) or one attachment
// waiting in a MailMessage.
struct MimePart {
  // In a MailMessage: the caller's content, not copied; it must stay valid
  // until the message is composed. Null = nothing.
  const void* source = nullptr;
  // In a MimeWriterState: the encoded bytes the state owns (freed once handed out).
  std::string data;
  int64_t length = 0;      // bytes of `data` that belong to the message
  int64_t size = 0;        // size of the attachment's content before encoding
  std::string name;        // file name (MailMessage) or the quoted name parameter (state)
  std::string mimeType;
};

// One mail to compose and, for the SMTP sender, how to send it.
struct MailMessage {
  std::string fromName;
  std::string fromAddress;
  std::string replyToName;
  std::string replyToAddress;   // empty = replies go to fromAddress
  std::string to;               // recipients separated by "," or ";"
  std::string cc;
  std::string subject;
  std::string body;             // HTML when its first 128 characters contain "<html"
  int64_t date = 0;             // seconds since 1970 counted in local time; 0 = now
  std::string attachmentFiles;  // paths separated by "|"
  std::vector<MimePart> attachments;
  std::string smtpUser;         // empty = no login
  std::string smtpPass;
  std::string smtpServer;       // host or host:port
  std::string bcc;              // envelope-only recipients
  MimeProgressCallback progressCallback = nullptr;
  // 1 = the user accepted a server certificate that does not verify: only
  // the public key pinned in pinnedKey is accepted then (no pin: no login).
  int64_t ignoreSsl = 0;
  std::string pinnedKey;        // "sha256//" and the Base64 SHA-256 of the accepted certificate's public key
  int64_t useTls = 0;           // 1 = TLS required
  int64_t connectOnly = 0;      // 1 = only connect and log in
};

// The composed message and its read cursor.
struct MimeWriterState {
  int64_t part = 0;             // 0 header block, 1 attachment parts, 2 trailer, 3 done
  int64_t offset = 0;           // bytes of the current block already handed out
  std::string boundary;
  int64_t completedSize = 0;    // total bytes of the message
  int64_t transmitted = 0;
  MimeProgressCallback progressCallback = nullptr;
  MimePart header;
  MimePart trailer;
  std::vector<MimePart> parts;
  size_t current = 0;           // index of the attachment part being handed out
};

// Composes the message. Replaces the record's `to`, `cc` and `attachmentFiles`
// by their normalised forms.
std::unique_ptr<MimeWriterState> mimeCompose(MailMessage* message);

// Copies the next at most maxBytes bytes into buffer; 0 when maxBytes < 1 or
// when everything has been handed out. Never crosses from one block into the next.
int64_t mimeWrite(void* buffer, int64_t maxBytes, MimeWriterState* state);

// libcurl read callback; `state` is the MimeWriterState.
size_t mimeReadCallback(char* buffer, size_t size, size_t nitems, void* state);

// Composes the whole message into `out`: 0 success, 68 no memory, 99 not
// written completely (then `out` is left as it was).
[[nodiscard]] int64_t mimeToBuffer(MailMessage* message, std::string* out);

// Appends an in-memory attachment (not copied) to the message.
int64_t mimeAddAttachment(MailMessage* message, const std::string& name, const std::string& mimeType, int64_t size,
                          const void* data);

// Header text: unchanged when plain ASCII, else encoded words of the "Q" kind.
// `prefixLength` is the number of characters before the text on its line.
std::string mimeEncodeHeaderWord(const std::string& text, int64_t prefixLength);
// Quoted-printable body text (headerMode false) or a folded run of encoded words.
std::string mimeQuotedPrintable(const std::string& text, bool headerMode, int64_t column);
bool isAscii(const std::string& text);
int64_t utf8SequenceLength(unsigned char leadByte);
// The complete "Date: " header line without its line end; date 0 = now.
std::string mimeDateHeader(int64_t date);
// The local zone's current offset: a sign and four digits.
std::string mimeZoneOffset();
// The same for an offset east of UTC in seconds.
std::string mimeFormatZoneOffset(int64_t offsetSeconds);
std::string mimeMessageId();
std::string mimeUniqueToken();
std::string mimeNormaliseAddressList(const std::string& list);
std::string collapseWhitespace(const std::string& text);
std::string mimeTypeOfFile(const std::string& path);
int64_t mimeEncodeAttachment(MimeWriterState* state, const void* data, int64_t size, const std::string& name,
                             const std::string& mimeType);
int64_t mimeReportProgress(MimeProgressCallback callback, int64_t total, int64_t transmitted);
std::string mimePrepareText(const std::string& text);
// RFC 4648 Base64, standard alphabet with "=" padding, no line breaks.
std::string base64Encode(const void* data, size_t size);
// The MD5 digest of the bytes as 32 lower-case hex digits.
std::string md5Hex(const std::string& bytes);

// Tests fix the random Message-Id and boundary token; empty functions restore
// the random ones.
void mimeSetRandomHooks(std::function<std::string()> messageId, std::function<std::string()> uniqueToken);
