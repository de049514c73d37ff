// The program's own pictures, carried as images/<name>.png and listed in
// images/images.txt (name, size, role).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PictureEntry {
  std::string name;
  int64_t width = 0, height = 0;
  std::string role;
};
// The carried list, in its order.
std::vector<PictureEntry> programPictures();
// A new 32-bit image of the named picture (the caller frees it); 0 with a
// WARN line when the program does not carry it.
int64_t programImage(std::string_view name);
// The left `width` columns of the named picture scaled to `height`, its
// proportions kept (scaledPngStart); the caller frees it.
int64_t programImageStart(std::string_view name, int64_t height, int64_t width);

// A picture from outside the program (the provider's logo file), decoded by
// decodePng's rules; when it is missing or refused, a new image of the
// program's own picture `fallback` instead.
int64_t outsidePictureOr(const std::string& path, std::string_view fallback);

// The grid list's five pictures, decoded once for the life of the process.
struct GridImages {
  int64_t collapsed = 0, expanded = 0, filter = 0, checked = 0, unchecked = 0;
};
// Decodes them on the first call (the GUI's start makes that call).
const GridImages& gridImages();
