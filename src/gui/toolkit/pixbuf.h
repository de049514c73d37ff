// Images the program made, as GDK pixbufs for the widgets that want them.
#pragma once
#include <cstdint>

typedef struct _GdkPixbuf GdkPixbuf;

// The image's pixels as a pixbuf, converted on the first call and kept for
// the rest of the run (image handles are never reused): for the list icons
// and tray pictures, which live as long. nullptr for a missing image.
GdkPixbuf* cachedPixbuf(int64_t image);
