// Plain-text rendering of an HTML mail body, for the text part that mail programs without HTML show.
#pragma once
#include <string>

// Removes the elements of `wholeElementList` with their content and only the
// start and end tags of the elements of `tagOnlyList`; both lists are element
// names separated by "|". Names are matched in any letter case.
std::string htmlStripElements(const std::string& html, const std::string& tagOnlyList,
                              const std::string& wholeElementList);

// Renders HTML as lines of text ended by LF: block elements become line
// breaks, list items get "* ", the head, comments and tags go, character
// references become their characters and runs of blanks shrink to one.
std::string htmlToText(const std::string& html);

// Replaces named and numeric character references by their characters (UTF-8);
// "&lt;" and "&gt;" only when `withLtGt` is true.
std::string htmlDecodeEntities(const std::string& text, bool withLtGt);
