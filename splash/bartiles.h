// The three built-in tiles the progress bar is made of.
//
// Layout of every tile: rows top to bottom; each pixel three bytes in the
// order blue, green, red; each row padded with zero bytes to a multiple of 4
// bytes (stride = 3 * width rounded up to 4). All pixels are opaque.
// copyImageData (png2.h) turns one into an XImage of the tile's size.
#pragma once

#include <cstddef>

inline constexpr int kBarHeight = 18;  // every tile's height, and so the bar's

inline constexpr int kTrackWidth = 4;
inline constexpr int kFillWidth = 4;
inline constexpr int kIndefiniteWidth = 10;

// Bytes per row of a tile width pixels wide.
constexpr size_t bitmapStride(int width) { return (static_cast<size_t>(width) * 3 + 3) / 4 * 4; }

// Grey track behind an unfilled bar.
extern const unsigned char track[];
// Blue fill of a determinate bar.
extern const unsigned char progress_lightblue[];
// Diagonal stripes of the animated bar; tiles placed side by side join
// without a seam.
extern const unsigned char progress_lighblue_indefinite[];
