// A small modal question built at run time: a picture, the question, an
// optional "remember" check box and any number of buttons. One call both
// asks and tells whether the answer is to be remembered.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The button labels of a tab-separated text: the fields from the first up to
// the first empty one.
std::vector<std::string> requesterLabels(const std::string& buttons);

// The generated window definition "requester": the picture `imgSign`
// (imageWidth x imageHeight), the question, the check box `chkRemember` when
// there is a remember text, and the buttons btn1, btn2, ... Every text is
// escaped for XML attributes, line breaks (CR LF or LF) kept as breaks.
// Centred on the parent window when there is one, else on the screen.
std::string requesterDefinition(const std::string& title, const std::string& text,
                                const std::vector<std::string>& labels, const std::string& rememberText,
                                int64_t imageWidth, int64_t imageHeight, bool onParent);

// Asks and waits: i for button i (1 up), -i when the remember box was ticked,
// 0 when the window was closed, Escape was pressed, the program quits, or
// the window could not be built. `parent` 0: none.
int64_t xmlRequester(int64_t image, const std::string& title, const std::string& text, const std::string& buttons,
                     const std::string& rememberText, int64_t parent);
// xmlRequester with the program's sign picture.
int64_t signRequester(const std::string& title, const std::string& text, const std::string& buttons,
                      const std::string& rememberText, int64_t parent);
