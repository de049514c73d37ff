// The picture beside a setup dialog's fields: one of the program's images,
// scaled with the desktop's scale.
//
// GUI thread only.
#pragma once
#include <cstdint>
#include <string_view>

// Shows the program image `name`, drawn for width x height, in the image
// widget; nothing when the program does not carry it.
void showSetupPicture(int64_t widget, std::string_view name, int64_t width, int64_t height);
