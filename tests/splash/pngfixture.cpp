/*
 * Writes PNG files for the tests through libpng, in any colour type, depth, transparency and
 * interlacing a PngSpec describes. packRows turns the samples into stored row bytes, writeAll
 * drives libpng inside a setjmp frame, and writePng owns the file and libpng structures and frees
 * them whether writing worked or not. It also defines a colour pattern that differs from pixel to
 * pixel, and a reader for single pixels of the built-in bar bitmaps.
 */
#include "tests/splash/pngfixture.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>

namespace ravel::test {

namespace {

// Palette images store one index per pixel, so they fall to the default of 1, as any type not
// listed does.
int channels(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;  // palette index
    }
}

// The rows exactly as they are stored: samples packed to the bit depth,
// 16-bit samples big-endian.
std::vector<uint8_t> packRows(const PngSpec& setup) {
    const int perRow = setup.width * channels(setup.colourType);
    // Bits are rounded up to whole bytes: 5 pixels at 2 bits is 10 bits, so 2 bytes.
    const size_t rowBytes = (static_cast<size_t>(perRow) * setup.bitDepth + 7) / 8;
    // Zeroed, so the |= below can pack sub-byte samples without clearing first.
    std::vector<uint8_t> out(rowBytes * setup.height, 0);
    for (int y = 0; y < setup.height; ++y) {
        uint8_t* row = out.data() + rowBytes * y;
        for (int i = 0; i < perRow; ++i) {
            // at() throws when the spec holds fewer samples than width × height × channels.
            const uint16_t v = setup.samples.at(static_cast<size_t>(y) * perRow + i);
            if (setup.bitDepth == 16) {
                row[2 * i] = static_cast<uint8_t>(v >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(v);
            } else if (setup.bitDepth == 8) {
                row[i] = static_cast<uint8_t>(v);
            } else {
                const int bit = i * setup.bitDepth;
                // Samples fill each byte from the most significant bit; at depth 2, sample 1
                // starts at bit 2 and is shifted left by 4.
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - setup.bitDepth - bit % 8));
            }
        }
    }
    return out;
}

// Everything writeAll uses, including storage for the palette and the colour key, lives here, so
// writeAll's own frame keeps no state that a longjmp could leave undefined.
struct WriteJob {
    FILE* file;
    png_structp png;
    png_infop info;
    const PngSpec* setup;
    const uint8_t* rows;
    size_t rowBytes;
    png_color palette[256];
    png_color_16 key;
};

// Plain data only in this frame: libpng leaves it by longjmp.
bool writeAll(WriteJob* job) {
    // Returns false when libpng reports an error by jumping back here; writePng then frees the
    // structures.
    if (setjmp(png_jmpbuf(job->png))) return false;
    const PngSpec& s = *job->setup;
    png_init_io(job->png, job->file);
    png_set_IHDR(job->png, job->info, s.width, s.height, s.bitDepth, s.colourType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    for (size_t i = 0; i < s.palette.size() && i < 256; ++i) {
        // Converts each 0xRRGGBB entry into the red, green and blue bytes of png_color.
        job->palette[i] = png_color{static_cast<png_byte>(s.palette[i] >> 16), static_cast<png_byte>(s.palette[i] >> 8),
                                    static_cast<png_byte>(s.palette[i])};
    }
    if (!s.palette.empty()) png_set_PLTE(job->png, job->info, job->palette, static_cast<int>(s.palette.size()));
    if (!s.paletteAlpha.empty()) {
        png_set_tRNS(job->png, job->info, s.paletteAlpha.data(), static_cast<int>(s.paletteAlpha.size()), nullptr);
    }
    // One value is a grey key and three values are an RGB key.
    if (s.colourKey.size() == 1) job->key.gray = s.colourKey[0];
    if (s.colourKey.size() == 3) {
        job->key.red = s.colourKey[0];
        job->key.green = s.colourKey[1];
        job->key.blue = s.colourKey[2];
    }
    if (!s.colourKey.empty()) png_set_tRNS(job->png, job->info, nullptr, 0, &job->key);
    png_write_info(job->png, job->info);
    // With Adam7 this gives 7 passes, and 1 otherwise. Every full row is handed over in each pass,
    // and libpng picks out that pass's pixels.
    const int passes = png_set_interlace_handling(job->png);
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < s.height; ++y) png_write_row(job->png, job->rows + job->rowBytes * y);
    }
    png_write_end(job->png, nullptr);
    return true;
}

}  // namespace

bool writePng(const std::string& path, const PngSpec& setup) {
    const std::vector<uint8_t> rows = packRows(setup);
    WriteJob job{};
    job.setup = &setup;
    job.rows = rows.data();
    // Every row has the same length, so dividing the total by the height recovers it.
    job.rowBytes = rows.size() / setup.height;
    job.file = fopen(path.c_str(), "wb");
    if (job.file == nullptr) return false;
    // No error callbacks are given, so libpng's default handling jumps to the buffer set in
    // writeAll.
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (job.png != nullptr) job.info = png_create_info_struct(job.png);
    const bool ok = job.info != nullptr && writeAll(&job);
    if (job.png != nullptr) png_destroy_write_struct(&job.png, job.info != nullptr ? &job.info : nullptr);
    // fclose runs even after a libpng failure, and a failed close also fails the call.
    return fclose(job.file) == 0 && ok;
}

uint32_t pictureColour(int x, int y) {
    // Red is x, green is y and blue is (7x + 3y) mod 256; for example (2, 1) gives 0x020111.
    return static_cast<uint32_t>((x % 256) << 16 | (y % 256) << 8 | ((x * 7 + y * 3) % 256));
}

PngSpec patternPicture(int width, int height) {
    // Relies on the PngSpec defaults, colour type 2 and depth 8, with three samples per pixel.
    PngSpec setup;
    setup.width = width;
    setup.height = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t c = pictureColour(x, y);
            setup.samples.insert(setup.samples.end(), {static_cast<uint16_t>(c >> 16),
                                                     static_cast<uint16_t>((c >> 8) & 0xFF),
                                                     static_cast<uint16_t>(c & 0xFF)});
        }
    }
    return setup;
}

}  // namespace ravel::test

namespace ravel::test {

uint32_t bitmapPixel(const unsigned char* bitmap, int width, int x, int y) {
    // Rows are 3 bytes per pixel, padded to a multiple of 4 (width 3 gives 12). The pixel bytes
    // are read as blue, green, red.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
    const unsigned char* p = bitmap + stride * y + 3 * static_cast<size_t>(x);
    return static_cast<uint32_t>(p[2] << 16 | p[1] << 8 | p[0]);
}

}  // namespace ravel::test
