// Client-side X images for the splash window: the splash picture decoded
// from a PNG file, and the built-in bar tiles (bartiles.h).
//
// Pixels are stored with XPutPixel as alpha << 24 | red << 16 | green << 8 |
// blue: a TrueColor visual with 8-bit channels (masks 0xFF0000, 0x00FF00,
// 0x0000FF) is assumed. Messages go straight to standard output; libpng
// prints its own error and warning texts on standard error.
#pragma once

#include <X11/Xlib.h>

#include <memory>

#include "common/handles.h"

// Largest picture accepted, per side. The splash window adds its margin and
// bar to it and must stay inside the 16-bit sizes X allows; anything bigger is
// refused while the header is read.
inline constexpr unsigned long kMaxPictureSide = 16384;
// Largest picture accepted, in pixels (4096 x 4096). The header alone
// decides how much is allocated (an interlaced file keeps every row besides
// the image), so a tiny file could otherwise ask for gigabytes before a
// single pixel is checked; no splash picture needs more than this.
inline constexpr unsigned long kMaxPicturePixels = 4096ul * 4096ul;

// An image's owner (XDestroyImage, which is a macro of Xlib's, behind a
// function).
void destroyImage(XImage* image);
using ImagePtr = std::unique_ptr<XImage, ReleaseWith<destroyImage>>;

// Stores the connection, window, depth and visual that later images are made
// for. The connection must stay open while images are created. Returns 1.
int xorg_initialize(Display* display, Window window, int depth, Visual* visual);

// A new ZPixmap image of the context's visual and depth (offset 0, scanline
// pad 32) with zeroed pixel memory of its own; the caller owns it
// (XDestroyImage). nullptr when Xlib or the allocation refuses.
XImage* xorg_create_image(unsigned long width, unsigned long height);

// Decodes the PNG file into a new ZPixmap image (scanline pad 32) of the
// context's visual and depth; the caller owns it (XDestroyImage). Every
// colour type, bit depth and tRNS chunk is converted to 8-bit RGBA; below
// depth 32 each pixel is flattened onto white in extended precision, at depth
// 32 the channels and alpha are stored as they are. Interlaced files are
// decoded whole.
// *width and *height receive the PNG's size as soon as its header has been
// read, even when decoding fails after that. Returns nullptr (after printing
// the reason) when the file cannot be opened, is not a PNG, is damaged, is
// larger than kMaxPictureSide on a side or than kMaxPicturePixels in all
// (refused at the header, before anything is allocated for the pixels), or
// the image cannot be made.
XImage* xorg_load_image_from_png(const char* path, unsigned long* width, unsigned long* height);

// Fills image, whose pixel memory exists, from a built-in bitmap of the same
// width and height (layout in bartiles.h): every pixel opaque.
void copyImageData(XImage* image, const unsigned char* bitmap);
