// The HTML body of an invitation mail: the provider's, the installed or the
// carried template for the user's language, its placeholders filled.
#pragma once
#include <string>

// The template's language suffix: the setting "locale" in upper case when it
// is one of the application table's languages, else "EN" (it becomes part of
// a file name).
std::string invitationLocale();

// The mail for `name`, invited to the box `title`, with the personal
// `message`. "" when no template can be found (the error dialog has then
// said so).
std::string buildInvitationHtml(const std::string& name, const std::string& title, const std::string& message);

// Tests: hides the templates the program carries (true) or shows them again.
void hideCarriedInvitationTemplates(bool hide);
