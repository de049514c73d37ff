// Plain text made safe for the HTML body of a mail.
#pragma once
#include <string>
#include <string_view>

// A typed message as HTML: Latin-1 letters and signs as named entities, < and >
// escaped, line breaks as <br>, runs of blanks and tabs kept. The ampersand is
// left as it is.
std::string TextToHtml(std::string_view text);

// Every character of code 128 or more as a numeric character reference
// (&#233;); bytes that are not UTF-8 become &#65533;.
std::string HtmlNumericEntities(std::string_view text);
