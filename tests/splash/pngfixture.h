// PNG files written at test time with libpng, in any colour type and depth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravel::test {

struct PngSpec {
    int width = 1;
    int height = 1;
    int colourType = 2;  // PNG_COLOR_TYPE_*
    int bitDepth = 8;
    // Sample values, one per channel per pixel, row after row (palette
    // images: one index per pixel). Packed to the bit depth when written.
    std::vector<uint16_t> samples;
    std::vector<uint32_t> palette;  // 0xRRGGBB entries
    std::vector<uint8_t> paletteAlpha;  // tRNS for palette images
    std::vector<uint16_t> colourKey;  // tRNS for grey (1 value) or RGB (3 values)
    bool interlaced = false;
};

// Writes the file; false when libpng refused it.
bool writePng(const std::string& path, const PngSpec& setup);

// A width x height 8-bit RGB picture whose pixel (x, y) is pictureColour(x, y).
PngSpec patternPicture(int width, int height);
uint32_t pictureColour(int x, int y);

}  // namespace ravel::test

namespace ravel::test {

// Pixel (x, y) of a built-in bitmap (bartiles.h layout) as 0xRRGGBB.
uint32_t bitmapPixel(const unsigned char* bitmap, int width, int x, int y);

}  // namespace ravel::test
