/*
 * Turns pictures carried as resources into new image handles and reads the list that describes
 * them. The loaders build a resource path from a name, fetch the bytes through one helper that
 * logs a miss, and pass them to the PNG decoder under a shared size limit. A missing resource and
 * a refused PNG both end as 0. The list reader stands apart: it decodes nothing.
 */
#include "gui/toolkit/imageset.h"

#include <sstream>

#include "core/log.h"
#include "core/resources.h"
#include "gui/toolkit/image.h"

std::vector<PictureEntry> programPictures() {
  std::vector<PictureEntry> out;
  std::optional<std::string_view> list = findResource("images/images.txt");
  if (!list) return out;
  std::istringstream in{std::string(*list)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // For "logo<tab>64x32<tab>top" t1 is 4 and t2 is 10, which leaves "64x32" as the size. Lines
    // without two tabs or an x are skipped, but both numbers must start with digits, as std::stoll
    // throws otherwise.
    size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    PictureEntry e;
    e.name = line.substr(0, t1);
    std::string size = line.substr(t1 + 1, t2 - t1 - 1);
    size_t x = size.find('x');
    if (x == std::string::npos) continue;
    e.width = std::stoll(size.substr(0, x));
    e.height = std::stoll(size.substr(x + 1));
    e.role = line.substr(t2 + 1);
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The banner is 6400 pixels wide; nothing the program carries is wider.
constexpr int64_t kProgramPictureSide = 8192;

std::optional<std::string_view> programPicture(const std::string& file) {
  std::optional<std::string_view> data = findResource(file);
  if (!data) VLOG(LL_WARN, "the program carries no picture " + file);
  return data;
}

}  // namespace

int64_t programImage(std::string_view name) {
  std::string file = "images/" + std::string(name) + ".png";
  std::optional<std::string_view> data = programPicture(file);
  return data ? decodePng(*data, file, kProgramPictureSide) : 0;
}

int64_t programImageStart(std::string_view name, int64_t height, int64_t width) {
  std::string file = "images/" + std::string(name) + ".png";
  std::optional<std::string_view> data = programPicture(file);
  return data ? scaledPngStart(*data, file, kProgramPictureSide, height, width) : 0;
}

// Callers share these handles, so none of them may free one.
const GridImages& gridImages() {
  // Kept for the life of the process.
  static const GridImages images{programImage("grid_collapsed"), programImage("grid_expanded"),
                                 programImage("grid_filter"), programImage("grid_checked"),
                                 programImage("grid_unchecked")};
  return images;
}

int64_t outsidePictureOr(const std::string& path, std::string_view fallback) {
  if (int64_t img = loadPngFile(path)) return img;
  return programImage(fallback);
}
