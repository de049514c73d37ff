/*
 * Words and asks the yes/no question about a mail server's certificate; an empty pin adds nothing,
 * and any answer but 1 counts as No.
 */
#include "setup/smtpquestions.h"

#include "core/lang.h"
#include "gui/messageboxes.h"

std::string ignoreSslQuestionText(std::string_view server, std::string_view pin) {
  std::string text = appTextFmt(139, {{"SERVER", server}});
  if (!pin.empty()) text += "\n\n" + std::string(pin);
  return text;
}

int64_t askIgnoreSslError(std::string_view server, std::string_view pin) {
  return askYesNo(appText(140), ignoreSslQuestionText(server, pin)) == 1 ? 1 : 0;
}
