/*
 * Turns an image handle's pixels into a GdkPixbuf that keeps its own reference in the cache, so
 * callers borrow the pointer and must not unref it.
 */
#include "gui/toolkit/pixbuf.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <map>

#include "gui/toolkit/image.h"

GdkPixbuf* cachedPixbuf(int64_t image) {
  static std::map<int64_t, GdkPixbuf*> cache;
  if (image == 0 || !isImage(image)) return nullptr;
  auto it = cache.find(image);
  if (it != cache.end()) return it->second;
  int w = static_cast<int>(imageWidth(image)), h = static_cast<int>(imageHeight(image));
  // A failed allocation is not cached, so the next call tries again.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  if (!pb) return nullptr;
  const Colour* src = imagePixels(image);
  guchar* dst = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Source rows are packed, w pixels each; pixbuf rows start stride bytes apart and may end in
      // padding.
      Colour c = src[y * w + x];
      guchar* p = dst + y * stride + x * 4;
      p[0] = static_cast<guchar>(Red(c));
      p[1] = static_cast<guchar>(Green(c));
      p[2] = static_cast<guchar>(Blue(c));
      p[3] = static_cast<guchar>(Alpha(c));
    }
  cache[image] = pb;
  return pb;
}
