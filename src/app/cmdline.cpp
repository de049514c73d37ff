#include "app/cmdline.h"

#include <cstdio>

#include "core/datapaths.h"
#include "core/errors.h"
#include "core/strings.h"

namespace {
// Diagnostics mode (-D) is not built yet; its option is parsed but does nothing.
constexpr bool kDiagnosticsModeAvailable = false;
}  // namespace

int64_t parseCommandLine(OptionMap& options, const std::vector<std::string>& params) {
  std::string key;
  bool waiting = false;
  int64_t n = 0;
  for (const std::string& p : params) {
    if (!p.empty() && p[0] == '-') {
      key = p.size() >= 2 ? p.substr(1, 1) : std::string();
      if (p.size() <= 2) {
        options[key] = "1";
        waiting = true;
      } else {
        options[key] = p.substr(2);
        waiting = false;
      }
      continue;
    }
    if (waiting) {
      options[key] = p;
    } else {
      ++n;
      options["-" + std::to_string(n)] = p;
    }
    key.clear();
    waiting = false;
  }
  options["ARGS"] = std::to_string(n);
  return 0;
}

int64_t argCount(const OptionMap& options) {
  auto it = options.find("ARGS");
  if (it == options.end()) return 0;
  try {
    return std::stoll(it->second);
  } catch (...) {
    return 0;
  }
}

std::string positionalArg(const OptionMap& options, int64_t n) { return optionValue(options, "-" + std::to_string(n)); }

std::string optionValue(const OptionMap& options, std::string_view key) {
  auto it = options.find(std::string(key));
  return it == options.end() ? std::string() : it->second;
}

bool optionSet(const OptionMap& options, std::string_view key) { return optionValue(options, key) == "1"; }

std::vector<std::string> unknownOptions(const std::vector<std::string>& params) {
  // -D is known even while diagnostics mode is unavailable: it is logged, not refused.
  static const std::string known = "dDhlmv";
  std::vector<std::string> unknown;
  for (const std::string& p : params)
    if (!p.empty() && p[0] == '-' && (p.size() < 2 || known.find(p[1]) == std::string::npos)) unknown.push_back(p);
  return unknown;
}

std::string usageText(std::string_view message) {
  const ProgramInfo& info = programInfo();
  std::string t;
  if (!Trim(message).empty()) t += std::string(message) + "\n";
  t += info.exeName + " - Vantoro " + info.appVersionArch +
       ": keeps your boxes in sync, end-to-end encrypted, with the other members\n";
  t += "Your boxes are folders below the box root chosen at account setup (the setting\n"
       "boxRoot in " + defaultDataFolder() + "vantoro.ini). Stop the program with Ctrl-C\n"
       "in its terminal or with SIGTERM: it finishes what it writes, then ends.\n";
  t += "\nUsage:\n  " + info.exeName + " <OPTIONS> [INVITATION]\n\n  OPTIONS:\n";
  t += "    -d Delay checking if another instance is already running by 1 second.\n"
       "       Usually used for restarts.\n";
  // Offered only once the program can do it: a user who tries it otherwise
  // gets nothing but a log line.
  if (kDiagnosticsModeAvailable) t += "    -D Start in diagnostics mode. Press Ctrl-Alt-d to terminate.\n";
  t += "    -h This output.\n"
       "    -l Specifies log file to log to. Without it, warnings and errors\n"
       "       go to " + defaultDataFolder() + "error.log.txt.\n"
       "    -m Start minimized (eg autostart).\n"
       "    -v Verbose mode. Increases log level to verbose.\n"
       "       Requires -l.\n"
       "  INVITATION:\n"
       "    An invitation file (*.vnxo or *.vnx) to offer to the user; the desktop\n"
       "    passes it when such a file is opened.\n";
  t += "\nIt is recommended to cover the log file parameter using quotation marks.\n"
       "It is absolutely needed in case of spaces or other special chars.\n";
  return t;
}

int64_t showUsage(std::string_view message) {
  std::string text = usageText(message);
  // The terminal gets it in any case, before the box (which waits for its
  // OK): `vantoro -h | less` and a start without windows read it there. The
  // usage that follows a mistake goes where errors go.
  std::FILE* out = Trim(message).empty() ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  MessageSink sink = messageSink();
  if (sink.infoBox && (!sink.here || sink.here())) return sink.infoBox(text);
  return 0;
}
