// Composes a mail into encoded MIME bytes and hands them out in chunks.
#include "net/mime.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <new>
#include <random>

#include "core/clock.h"
#include "core/log.h"
#include "core/programs.h"
#include "core/result.h"
#include "net/html2text.h"

namespace {

// The host name after the "@" of our Message-Ids.
constexpr const char* kMessageIdHost = "mail.vantoro.net";

// Guards both hooks. They are called with the lock held, so a hook must not call
// mimeSetRandomHooks, mimeMessageId or mimeUniqueToken, or it would block itself.
std::mutex g_hookMutex;
std::function<std::string()> g_messageIdHook;
std::function<std::string()> g_uniqueTokenHook;

// One generator per thread, seeded at its first use, so drawing numbers needs no lock.
std::mt19937_64& threadRandom() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Indexed by tm_wday and tm_mon, which both count from 0. Mail dates need the English names
// whatever the locale is.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string twoDigits(int v) {
  char buf[16];
  snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// A header value never carries a line break: CR and LF become blanks, so no
// name, address or subject can start a header line of its own.
std::string headerSafe(const std::string& text) {
  std::string out = text;
  // Replaced byte for byte, so the length stays the same: "A\r\nB" becomes "A", two blanks and
  // "B".
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Every LF, with a CR directly before it if there is one, becomes CR LF.
std::string crlfLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The CR is dropped because the LF after it writes the pair; otherwise CR LF would become CR
    // CR LF. A CR standing alone is kept.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string trimChar(const std::string& s, char c) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == c) ++b;
  while (e > b && s[e - 1] == c) --e;
  return s.substr(b, e - b);
}

// True when the first 128 characters of the body contain "<html" in any case.
bool bodyIsHtml(const std::string& body) {
  size_t end = 0;
  int chars = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes go along with their first byte. A body
  // whose "<html" starts after a longer preamble is treated as plain text.
  while (end < body.size() && chars < 128) {
    ++end;
    while (end < body.size() && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  std::string head = body.substr(0, end);
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return head.find("<html") != std::string::npos;
}

}  // namespace

// An empty function brings the random values back.
void mimeSetRandomHooks(std::function<std::string()> messageId, std::function<std::string()> uniqueToken) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_messageIdHook = std::move(messageId);
  g_uniqueTokenHook = std::move(uniqueToken);
}

std::string base64Encode(const void* data, size_t size) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  // Exact size, padding included: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes form 24 bits, which are cut into four groups of six: "Man" becomes "TWFu".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left fills two characters and two pads ("M" gives "TQ=="); two bytes fill three and
  // one pad ("Ma" gives "TWE=").
  if (size - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    VLOG(LL_CRIT, "MD5 digest failed");
    return "";
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool isAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c > 0x7F) return false;
  }
  return true;
}

// Reads the length from the first byte: 0xE2, which starts the euro sign, gives 3. Continuation
// bytes and 0xFE or 0xFF give 0, which makes the encoder below treat such a byte singly.
int64_t utf8SequenceLength(unsigned char c) {
  if ((c & 0x80) == 0) return 1;
  if ((c & 0xC0) == 0x80) return 0;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  if ((c & 0xFC) == 0xF8) return 5;
  if ((c & 0xFE) == 0xFC) return 6;
  return 0;
}

// `column` is the number of characters already on the line. Header mode yields one or more encoded
// words, body mode text with soft line breaks whose own line ends are left for crlfLineEnds.
std::string mimeQuotedPrintable(const std::string& text, bool headerMode, int64_t column) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  int64_t col;
  if (headerMode) {
    out = "=?UTF-8?Q?";
    // 12 is the opening "=?UTF-8?Q?" with 10 characters plus 2 kept free for the closing "?=".
    // After "Subject: " counting thus starts at 21.
    col = column + 12;
  } else {
    // The extra column is kept for the "=" of a soft line break.
    col = column + 1;
  }
  int64_t rem = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (rem <= 0) {
      rem = utf8SequenceLength(c);
      // Breaks are made before a character and not inside it, since an encoded word must hold
      // whole characters. Each byte is reckoned as three columns: a euro sign at column 67 needs
      // 67 + 9 = 76 and goes to the next line.
      if (col + 3 * rem > 75) {
        if (headerMode) {
          // Closes the word and folds the header: the blank after CR LF marks a continuation line.
          // 13 is that blank plus the 12 from above.
          out += "?=\r\n =?UTF-8?Q?";
          col = 13;
        } else {
          out += "=\r\n";
          col = 1;
        }
      }
    }
    rem -= 1;
    // "=" starts an escape, "_" stands for a blank in encoded words and "?" would end one.
    // Encoding "." keeps a line from starting with a dot, which has a meaning of its own in SMTP.
    bool encode = c < 32 || c >= 127 || c == '.' || c == '=' || c == '_' || (headerMode && c == '?');
    // A blank right before a line end would be taken for trailing white space
    // and dropped on the way; it is written as =20.
    if (!headerMode && c == ' ') {
      // The end of the text counts as a line end because mimeCompose puts CR LF after it.
      bool lineEnd = i + 1 == text.size() || text[i + 1] == '\r' || text[i + 1] == '\n';
      if (lineEnd) encode = true;
    }
    if (encode) {
      if ((c == '\r' || c == '\n') && !headerMode) {
        // Line breaks of a body stay line breaks. (Inside an encoded word they
        // are encoded like any control character.)
        out += static_cast<char>(c);
        // Counting restarts at 0 and not at 1, so such a line may hold 75 columns; with the "=" of
        // a soft break that makes 76, the most that quoted-printable permits.
        col = 0;
      } else {
        out += '=';
        out += hex[c >> 4];
        out += hex[c & 15];
        col += 3;
      }
    } else {
      // A bare blank is not permitted inside an encoded word.
      out += (headerMode && c == ' ') ? '_' : static_cast<char>(c);
      col += 1;
    }
  }
  if (headerMode) out += "?=";
  return out;
}

// `prefixLength` is the length of what stands before the text on its line. ASCII text is passed on
// unencoded and unfolded; otherwise the whole text is encoded: "Grüße" becomes
// "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=".
std::string mimeEncodeHeaderWord(const std::string& text, int64_t prefixLength) {
  std::string safe = headerSafe(text);
  if (isAscii(safe)) return safe;
  return mimeQuotedPrintable(safe, true, prefixLength);
}

std::string mimeFormatZoneOffset(int64_t offsetSeconds) {
  int64_t m = offsetSeconds / 60;
  int64_t h = m / 60;
  int64_t r = m % 60;
  // Hours and minutes are joined as decimal digits, and the sign is taken from the minutes: 19800
  // seconds give 330 minutes, 5 and 30, so "+0530"; -12600 gives "-0330".
  int64_t v = (h < 0 ? -h : h) * 100 + (r < 0 ? -r : r);
  char buf[32];
  snprintf(buf, sizeof buf, "%c%04lld", m < 0 ? '-' : '+', static_cast<long long>(v));
  return buf;
}

// Gives the offset in force at the moment of the call, daylight saving included.
std::string mimeZoneOffset() {
  time_t now = static_cast<time_t>(unixSeconds());
  struct tm local {};
  localtime_r(&now, &local);
  return mimeFormatZoneOffset(local.tm_gmtoff);
}

std::string mimeDateHeader(int64_t date) {
  if (date == 0) {
    time_t now = static_cast<time_t>(unixSeconds());
    struct tm local {};
    localtime_r(&now, &local);
    // Shifts the time to local seconds, the form in which callers pass `date`, so both cases can
    // share the split below.
    date = static_cast<int64_t>(now) + local.tm_gmtoff;
  }
  // `date` already counts local time, so it is split without any zone.
  time_t t = static_cast<time_t>(date);
  struct tm d {};
  // A local conversion would add the zone a second time. 86400 gives "Fri, 02 Jan 1970 00:00:00"
  // in any zone.
  gmtime_r(&t, &d);
  char year[16];
  snprintf(year, sizeof year, "%04d", d.tm_year + 1900);
  return std::string("Date: ") + kDays[d.tm_wday] + ", " + twoDigits(d.tm_mday) + " " + kMonths[d.tm_mon] + " " +
         year + " " + twoDigits(d.tm_hour) + ":" + twoDigits(d.tm_min) + ":" + twoDigits(d.tm_sec) + " " +
         mimeZoneOffset();
}

std::string mimeMessageId() {
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_messageIdHook) return g_messageIdHook();
  }
  std::uniform_int_distribution<int> letter(0, 25);
  std::string id = "vnq";
  for (int i = 0; i < 34; ++i) id += static_cast<char>('A' + letter(threadRandom()));
  return id + "vnq@" + kMessageIdHost;
}

// Supplies the boundary of a mail: 32 hex digits from the time of day and a random number. With
// "second_" in front it has 39 characters, within the 70 that MIME permits for a boundary.
std::string mimeUniqueToken() {
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_uniqueTokenHook) return g_uniqueTokenHook();
  }
  time_t now = static_cast<time_t>(unixSeconds());
  struct tm local {};
  localtime_r(&now, &local);
  std::uniform_int_distribution<int64_t> draw(0, int64_t{1} << 30);
  std::string t = twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" + twoDigits(local.tm_sec) +
                  std::to_string(draw(threadRandom()));
  return md5Hex(t);
}

std::string mimeNormaliseAddressList(const std::string& list) {
  std::string s = list;
  // Comes first, so that doubled or mixed separators fall under the same collapsing step.
  std::replace(s.begin(), s.end(), ';', ',');
  s = trimChar(s, ' ');
  size_t p;
  while ((p = s.find(",,")) != std::string::npos) s.replace(p, 2, ",");
  // Blanks had to go first, or they would hide a comma at the end: "a;;b; " becomes "a,,b, ", then
  // "a,,b,", "a,b," and at last "a,b".
  s = trimChar(s, ',');
  return trimChar(s, ' ');
}

std::string collapseWhitespace(const std::string& text) {
  std::string out;
  bool inRun = false;
  for (unsigned char c : text) {
    // Control characters count as white space, so a subject with line breaks becomes one line. The
    // unsigned type keeps the bytes of UTF-8 characters above 32.
    if (c > 32) {
      out += static_cast<char>(c);
      inRun = false;
    } else if (!inRun) {
      out += ' ';
      inRun = true;
    }
  }
  return out;
}

std::string mimeTypeOfFile(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  // Searched in the file name alone, so a dot in a directory name is not taken for an extension.
  size_t dot = fileName.rfind('.');
  std::string ext = dot == std::string::npos ? "" : fileName.substr(dot + 1);
  if (ext == "vnq") return "application/vnd.vantix";
  if (ext == "vnx" || ext == "vnxo") return "application/vnd.vantoro";
  // The path is one argument after "--": blanks or a leading "-" in a file
  // name cannot turn into options or further arguments.
  std::string type = RunProgramOutputArgv("mimetype", {"-b", "--", path}, ".", "");
  type = trimChar(trimChar(type, '\r'), '\n');
  // No output from the program leaves the general type for arbitrary bytes.
  if (type.empty()) return "application/octet-stream";
  return type;
}

// Turns one attachment into a finished block of part headers and base64 lines. It reads
// state->boundary, so mimeCompose must have set that before.
int64_t mimeEncodeAttachment(MimeWriterState* state, const void* data, int64_t size, const std::string& name,
                             const std::string& mimeType) {
  const std::string type = headerSafe(mimeType);
  // 21 is "Content-Type: " with 14 characters plus "; name=" with 7. The 10 below is the length of
  // " filename=" with its leading blank.
  const std::string nameParam =
      "\"" + mimeEncodeHeaderWord(name, static_cast<int64_t>(type.size()) + 21) + "\"";
  const std::string fileParam = "\"" + mimeEncodeHeaderWord(name, 10) + "\"";
  MimePart part;
  // The CR LF in front belongs to the delimiter and closes whatever came before.
  part.data = "\r\n--" + state->boundary + "\r\nContent-Type: " + type + "; name=" + nameParam +
              "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: Attachment;\r\n filename=" + fileParam +
              ";\r\n size=" + std::to_string(size) + "\r\n\r\n";
  const std::string b64 = size > 0 ? base64Encode(data, static_cast<size_t>(size)) : std::string();
  part.data.reserve(part.data.size() + b64.size() + (b64.size() / 72 + 1) * 2);
  // 72 characters hold 54 bytes. 100 bytes give 136 characters, in lines of 72 and 64, so 140
  // bytes with the two line ends.
  for (size_t i = 0; i < b64.size(); i += 72) {
    part.data.append(b64, i, 72);
    part.data += "\r\n";
  }
  part.length = static_cast<int64_t>(part.data.size());
  // `size` is the number of raw bytes; `length` counts the encoded block with its headers, and
  // mimeWrite works with that.
  part.size = size;
  part.name = nameParam;
  part.mimeType = type;
  // completedSize has to match the blocks exactly: mimeToBuffer allocates by it and fails when the
  // sum differs.
  state->completedSize += part.length;
  state->parts.push_back(std::move(part));
  return 0;
}

std::string mimePrepareText(const std::string& text) { return text; }

// Builds the header block with the text, then the trailer, then one block per attachment;
// mimeWrite later sends the trailer last. The message is changed on the way: its address lists and
// attachmentFiles are normalised. Attachment data is encoded into the state here, so the caller's
// buffers need not outlive this call.
std::unique_ptr<MimeWriterState> mimeCompose(MailMessage* message) {
  auto state = std::make_unique<MimeWriterState>();
  const std::string id = mimeMessageId();
  const bool html = bodyIsHtml(message->body);
  const std::string b1 = mimeUniqueToken();
  // The inner boundary must not start with the outer one, because readers compare the beginning of
  // a line; hence the prefix instead of a suffix.
  const std::string b2 = "second_" + b1;
  message->to = mimeNormaliseAddressList(message->to);
  message->cc = mimeNormaliseAddressList(message->cc);

  // Header lines end in real CR LF; values are made line-break free first.
  std::string h;
  auto line = [&h](const std::string& text) {
    h += text;
    h += "\r\n";
  };
  line("From: " + mimeEncodeHeaderWord(message->fromName, 6) + " <" + headerSafe(message->fromAddress) + ">");
  line("To: " + headerSafe(message->to));
  if (!message->cc.empty()) line("Cc: " + headerSafe(message->cc));
  std::string replyTo;
  // Without a reply address, replies go to the sender; a reply name without an address is ignored.
  if (message->replyToAddress.empty()) {
    replyTo = headerSafe(message->fromAddress);
  } else if (message->replyToName.empty()) {
    replyTo = headerSafe(message->replyToAddress);
  } else {
    replyTo = mimeEncodeHeaderWord(message->replyToName, 10) + " <" + headerSafe(message->replyToAddress) + ">";
  }
  line("Reply-To: " + replyTo);
  line(mimeDateHeader(message->date));
  line("Subject: " + mimeEncodeHeaderWord(collapseWhitespace(message->subject), 9));
  line("X-Mailer: vantixSMTPAgent");
  line("MIME-Version: 1.0");
  line("Message-Id: <" + id + ">");
  line("Content-Type: multipart/mixed;");
  line("    boundary=\"" + b1 + "\"");
  // The empty line ends the mail headers. The sentence after it lies before the first boundary,
  // where programs that know MIME skip it.
  line("");
  line("This is a multipart message in MIME format.");
  line("");

  auto textContent = [&line](const std::string& text) {
    // Soft breaks already end in CR LF and pass unchanged; the body's own line ends get their CR
    // here.
    line(crlfLineEnds(mimeQuotedPrintable(mimePrepareText(text), false, 0)));
    line("");
  };
  if (!html) {
    line("--" + b1);
    line("Content-Type: text/plain; charset=utf-8");
    line("Content-Transfer-Encoding: quoted-printable");
    line("");
    textContent(message->body);
  } else {
    // The plain version comes first and the HTML last, since readers choose the last alternative
    // they can show.
    line("--" + b1);
    line("Content-Type: multipart/alternative;");
    line("    boundary=\"" + b2 + "\"");
    line("");
    line("--" + b2);
    line("Content-Type: text/plain; charset=utf-8");
    line("Content-Transfer-Encoding: quoted-printable");
    line("");
    // Scripts and frames go with their content before the rendering, so their code does not show
    // up as text. An applet loses its tags but keeps the text inside.
    textContent(htmlToText(htmlStripElements(message->body, "applet|script|object|iframe",
                                             "script|noframes|noscript|object|iframe")));
    line("--" + b2);
    line("Content-Type: text/html; charset=utf-8");
    line("Content-Transfer-Encoding: quoted-printable");
    line("");
    textContent(message->body);
    // Closes the inner multipart. The outer one stays open for the attachments and is ended by the
    // trailer.
    line("--" + b2 + "--");
    line("");
  }
  state->header.data = std::move(h);
  // Measured on the moved string, because `h` no longer holds the text.
  state->header.length = static_cast<int64_t>(state->header.data.size());
  state->completedSize += state->header.length;

  state->trailer.data = "\r\n--" + b1 + "--";
  state->trailer.length = static_cast<int64_t>(state->trailer.data.size());
  state->completedSize += state->trailer.length;

  state->part = 0;
  state->offset = 0;
  // Must be set before the attachments below are encoded, as their delimiters are made from it.
  state->boundary = b1;
  state->transmitted = 0;

  {
    std::string& files = message->attachmentFiles;
    std::string collapsed;
    for (size_t i = 0; i < files.size(); ++i) {
      // A doubled bar counts as one separator: "a.txt||b.txt" is read as "a.txt|b.txt".
      if (files[i] == '|' && i + 1 < files.size() && files[i + 1] == '|') {
        collapsed += '|';
        ++i;
      } else {
        collapsed += files[i];
      }
    }
    files = collapsed;
    size_t start = 0;
    while (start <= files.size()) {
      size_t bar = files.find('|', start);
      std::string path = files.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      // An empty path ends the list, which is also how a list with a bar at its end stops.
      if (path.empty()) break;
      std::ifstream in(path, std::ios::binary);
      // A file that cannot be opened or is empty adds no part, and composing goes on with the next
      // path.
      if (in) {
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!content.empty()) {
          size_t slash = path.rfind('/');
          std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
          (void)mimeEncodeAttachment(state.get(), content.data(), static_cast<int64_t>(content.size()), name,
                                     mimeTypeOfFile(path));
        }
      }
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  for (const MimePart& a : message->attachments) {
    if (a.source != nullptr) (void)mimeEncodeAttachment(state.get(), a.source, a.size, a.name, a.mimeType);
  }
  state->current = 0;
  return state;
}

// Returns 1 when there was nothing to report. The test for a total of 0 also prevents a division
// by zero.
int64_t mimeReportProgress(MimeProgressCallback callback, int64_t total, int64_t transmitted) {
  if (callback == nullptr || total == 0) return 1;
  float p = 100.0f / static_cast<float>(total) * static_cast<float>(transmitted);
  // Float rounding can push the last value slightly above 100.
  if (p > 100.0f) p = 100.0f;
  callback(static_cast<int64_t>(std::nearbyint(p)));
  return 0;
}

// Hands out the mail step by step: part 0 is the header, 1 the attachments, 2 the trailer and 3
// the end. One call copies from a single block, so it may return less than maxBytes: a header of
// 800 bytes read 500 at a time gives 500, then 300. With room in the buffer, 0 means the end.
int64_t mimeWrite(void* buffer, int64_t maxBytes, MimeWriterState* state) {
  if (maxBytes < 1 || state == nullptr) return 0;
  VLOG(LL_VERB, "MaxBytes: " + std::to_string(maxBytes) + " CompletedSize: " + std::to_string(state->completedSize) +
                    " Transmitted: " + std::to_string(state->transmitted) + " Part: " + std::to_string(state->part) +
                    " Offset: " + std::to_string(state->offset));
  auto* out = static_cast<char*>(buffer);
  // Copies from one block; true when the block has been handed out whole.
  auto take = [&](MimePart& block, int64_t& n) {
    n = std::min(maxBytes, block.length - state->offset);
    if (n > 0) memcpy(out, block.data.data() + state->offset, static_cast<size_t>(n));
    if (n < 0) n = 0;
    state->offset += n;
    if (state->offset >= block.length) {
      // Swapping gives the memory back at once, where clear() would keep it. The blocks are used
      // up this way, so a state can be read once.
      std::string().swap(block.data);
      return true;
    }
    return false;
  };
  int64_t n = 0;
  switch (state->part) {
    case 0:
      if (take(state->header, n)) {
        state->part = 1;
        state->offset = 0;
      }
      break;
    case 1:
      if (state->current < state->parts.size()) {
        if (take(state->parts[state->current], n)) {
          state->offset = 0;
          ++state->current;
          if (state->current >= state->parts.size()) state->part = 2;
        }
        break;
      }
      // Without attachments the trailer follows in the same call, because returning 0 here would
      // look like the end of the mail.
      state->part = 2;
      state->offset = 0;
      [[fallthrough]];
    case 2:
      if (take(state->trailer, n)) state->part = 3;
      break;
    default:
      return 0;
  }
  state->transmitted += n;
  mimeReportProgress(state->progressCallback, state->completedSize, state->transmitted);
  return n;
}

// Fits curl's read callback: the number of bytes supplied, and 0 when the mail is finished.
size_t mimeReadCallback(char* buffer, size_t size, size_t nitems, void* state) {
  int64_t n = mimeWrite(buffer, static_cast<int64_t>(size * nitems), static_cast<MimeWriterState*>(state));
  return static_cast<size_t>(n);
}

int64_t mimeToBuffer(MailMessage* message, std::string* out) {
  std::unique_ptr<MimeWriterState> state = mimeCompose(message);
  std::string block;
  try {
    // The whole mail is held in one block of the size computed beforehand. `*out` is left
    // untouched on the failure paths.
    block.resize(static_cast<size_t>(state->completedSize));
  } catch (const std::bad_alloc&) {
    return 68;
  }
  int64_t sum = 0;
  while (sum <= state->completedSize) {
    // Offers just the space left. Once the sum reaches completedSize that space is 0, mimeWrite
    // returns 0 and the loop ends.
    int64_t n = mimeWrite(block.data() + sum, state->completedSize - sum, state.get());
    VLOG(LL_VERB, "wrote " + std::to_string(n) + " bytes");
    if (n == 0) {
      VLOG(LL_VERB, "broke");
      break;
    }
    sum += n;
  }
  if (sum != state->completedSize) {
    VLOG(LL_CRIT, "Failed writing all data only wrote " + std::to_string(sum) + " of " +
                      std::to_string(state->completedSize) + " bytes.");
    return RC_FAILURE;
  }
  // The right number of bytes is not enough: part 3 confirms that the trailer was handed out
  // whole.
  if (state->part < 3) {
    VLOG(LL_CRIT, "Failed writing all data. \\part should be 3, but is only " + std::to_string(state->part));
    return RC_FAILURE;
  }
  *out = std::move(block);
  return 0;
}

int64_t mimeAddAttachment(MailMessage* message, const std::string& name, const std::string& mimeType, int64_t size,
                          const void* data) {
  MimePart part;
  // Keeps the pointer without copying, so the data must stay valid until mimeCompose has run.
  // Encoding happens there, hence the length of 0.
  part.source = data;
  part.length = 0;
  part.size = size;
  part.name = name;
  part.mimeType = mimeType;
  message->attachments.push_back(std::move(part));
  return 0;
}
