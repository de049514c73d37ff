// The publish links window: the download links of files just published,
// shown to be copied and passed on.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string>

// The popup's one entry: the whole text to the clipboard.
inline constexpr int64_t PUBLISH_LINKS_COPY_ALL = 21;

// Shows `links` exactly as given (the caller composes it) in a read-only
// editor; a right click anywhere on the window's widgets opens the popup,
// whose entry puts the whole text on the clipboard. 0 when closed, 99 when
// the window cannot be built.
int64_t wPublishLinks(int64_t parent, const std::string& links);
