// PNG decoding and built-in tiles, against a real X server.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
#include <png.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>

#include "splash/bartiles.h"
#include "splash/png2.h"
#include "tests/splash/pngfixture.h"
#include "tests/splash/xvfb.h"
#include "tests/support/testsupport.h"

using namespace ravel::test;

namespace {

// Owns an Xlib image so it is freed with XDestroyImage on every way out of a test, including an
// ASSERT that returns early; XDestroyImage also frees the pixel buffer the image points at.
struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// gtest builds a new fixture for each test, so every test gets its own Xvfb server, X connection
// and temporary directory.
class Png2Test : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, and TearDown still runs; that is
        // why TearDown checks display_ for null.
        ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
        display_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(display_, nullptr);
        // Starts every test at screen 0's default depth and visual.
        useDepth(DefaultDepth(display_, 0), DefaultVisual(display_, 0));
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    // Tests that need another depth call this again before loading, as the 32-bit test does.
    void useDepth(int depth, Visual* visual) {
        xorg_initialize(display_, DefaultRootWindow(display_), depth, visual);
    }
    // Loads path and returns the image, with what was printed.
    ImagePtr load(const std::string& path, std::string* printed, unsigned long* w = nullptr,
                  unsigned long* h = nullptr) {
        // Both sizes start at 0, so a loader that fails before reading the header leaves 0 behind;
        // the failure tests compare against that 0.
        unsigned long width = 0, height = 0;
        // Only stdout is captured here; the messages the loader prints are compared exactly, so
        // any extra line fails a test.
        CaptureStdout capture;
        // Ownership is taken at once, so later failed assertions cannot leak the image.
        ImagePtr image(xorg_load_image_from_png(path.c_str(), &width, &height));
        *printed = capture.take();
        if (w != nullptr) *w = width;
        if (h != nullptr) *h = height;
        return image;
    }

    XvfbServer server_;
    Display* display_ = nullptr;
    TempDir dir_;
};

// One pixel to check, as 0xRRGGBB; it is compared with the low 24 bits of the image's pixel value.
struct Expected {
    int x, y;
    uint32_t rgb;
};

struct DecodeCase {
    const char* name;
    PngSpec setup;
    // An empty message is checked with EXPECT_EQ, so the loader must print nothing at all for that
    // case.
    const char* message;  // printed by the loader, "" for none
    std::vector<Expected> pixels;
};

// Sets only size, colour type, depth and samples; palette, transparency and interlacing keep the
// PngSpec defaults unless the caller sets them afterwards.
PngSpec make(int w, int h, int type, int depth, std::vector<uint16_t> samples) {
    PngSpec s;
    s.width = w;
    s.height = h;
    s.colourType = type;
    s.bitDepth = depth;
    s.samples = std::move(samples);
    return s;
}

std::vector<DecodeCase> decodeCases() {
    std::vector<DecodeCase> cases;
    // The samples 10, 20 and 30 become 0x0A, 0x14 and 0x1E, which gives 0x0A141E for pixel 0.
    cases.push_back({"rgb8", make(3, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 255, 0, 0, 0, 0, 255}),
                     "[HttpDownloader] RGB Image found\n", {{0, 0, 0x0A141E}, {1, 0, 0xFF0000}, {2, 0, 0x0000FF}}});
    // Flattened onto white; 128 and 200 land just below a whole number in
    // extended precision and are truncated.
    // Alpha 65 and 43 tell extended precision from double (189 not 190,
    // 212 not 211).
    cases.push_back({"rgba8",
                     make(6, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8,
                          {0, 0, 0, 0, 12, 34, 56, 255, 0, 0, 0, 128, 0, 0, 0, 200, 0, 0, 0, 65, 0, 0, 0, 43}),
                     "[HttpDownloader] RGB - ALPHA Image found\n",
                     {{0, 0, 0xFFFFFF}, {1, 0, 0x0C2238}, {2, 0, 0x7E7E7E}, {3, 0, 0x363636}, {4, 0, 0xBDBDBD},
                      {5, 0, 0xD4D4D4}}});
    // Only two tRNS entries are given: index 1 has alpha 0 and is flattened to white, while index
    // 2 has no entry and stays opaque blue.
    PngSpec palette = make(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2});
    palette.palette = {0xFF0000, 0x00FF00, 0x0000FF};
    palette.paletteAlpha = {255, 0};
    cases.push_back({"palette_trns", palette, "", {{0, 0, 0xFF0000}, {1, 0, 0xFFFFFF}, {2, 0, 0x0000FF}}});
    // Four 2-bit indices share each byte, so the five pixels take two bytes; index 3 maps to
    // 0xA0B0C0.
    PngSpec small = make(5, 1, PNG_COLOR_TYPE_PALETTE, 2, {3, 2, 1, 0, 3});
    small.palette = {0x102030, 0x405060, 0x708090, 0xA0B0C0};
    cases.push_back({"palette_2bit", small, "", {{0, 0, 0xA0B0C0}, {1, 0, 0x708090}, {3, 0, 0x102030}, {4, 0, 0xA0B0C0}}});
    // The expected values take the high byte of each 16-bit sample, so 0x12FF gives 0x12 rather
    // than a rounded 0x13.
    cases.push_back({"rgb16", make(2, 1, PNG_COLOR_TYPE_RGB, 16, {0x12FF, 0x3400, 0xFFFF, 0x0001, 0x8080, 0xFE01}),
                     "[HttpDownloader] RGB Image found\n", {{0, 0, 0x1234FF}, {1, 0, 0x0080FE}}});
    // Grey is copied into all three channels, so 77 gives 0x4D4D4D.
    cases.push_back({"grey8", make(2, 1, PNG_COLOR_TYPE_GRAY, 8, {77, 255}), "", {{0, 0, 0x4D4D4D}, {1, 0, 0xFFFFFF}}});
    cases.push_back({"grey1", make(3, 1, PNG_COLOR_TYPE_GRAY, 1, {0, 1, 0}), "",
                     {{0, 0, 0x000000}, {1, 0, 0xFFFFFF}, {2, 0, 0x000000}}});
    // Each 4-bit grey level is widened by repeating the nibble, so 0x7 gives 0x77.
    cases.push_back({"grey4", make(2, 1, PNG_COLOR_TYPE_GRAY, 4, {0x7, 0xA}), "", {{0, 0, 0x777777}, {1, 0, 0xAAAAAA}}});
    // Only the high byte 0xAB of the 16-bit grey is kept.
    cases.push_back({"grey16", make(1, 1, PNG_COLOR_TYPE_GRAY, 16, {0xABCD}), "", {{0, 0, 0xABABAB}}});
    // Grey 0 at alpha 128 flattens onto white to 0x7E, the same value as the rgba8 case at that
    // alpha; grey 90 at full alpha stays 90.
    cases.push_back({"grey_alpha", make(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0, 128, 90, 255}), "",
                     {{0, 0, 0x7E7E7E}, {1, 0, 0x5A5A5A}}});
    PngSpec keyed = make(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6});
    // A pixel equal to the key (1, 2, 3) counts as transparent and becomes white, while the other
    // pixel keeps its colour.
    keyed.colourKey = {1, 2, 3};
    cases.push_back({"rgb_colour_key", keyed, "[HttpDownloader] RGB Image found\n", {{0, 0, 0xFFFFFF}, {1, 0, 0x040506}}});
    // Every pixel of the interlaced picture is checked. pictureColour differs from pixel to pixel,
    // so a pixel placed by the wrong Adam7 pass would show up.
    PngSpec interlaced = patternPicture(13, 11);
    interlaced.interlaced = true;
    std::vector<Expected> all;
    for (int y = 0; y < 11; ++y) {
        for (int x = 0; x < 13; ++x) all.push_back({x, y, pictureColour(x, y)});
    }
    cases.push_back({"interlaced", interlaced, "[HttpDownloader] RGB Image found\n", all});
    return cases;
}

TEST_F(Png2Test, DecodesEveryColourTypeOntoWhite) {
    for (const DecodeCase& c : decodeCases()) {
        // Each case writes its own file and is named in any failure. Because of the ASSERTs, the
        // first case that cannot be written or loaded ends the whole loop.
        SCOPED_TRACE(c.name);
        const std::string path = dir_.sub(std::string(c.name) + ".png");
        ASSERT_TRUE(writePng(path, c.setup));
        std::string printed;
        unsigned long w = 0, h = 0;
        ImagePtr image = load(path, &printed, &w, &h);
        ASSERT_NE(image, nullptr) << printed;
        EXPECT_EQ(printed, c.message);
        EXPECT_EQ(w, static_cast<unsigned long>(c.setup.width));
        EXPECT_EQ(h, static_cast<unsigned long>(c.setup.height));
        EXPECT_EQ(image->width, c.setup.width);
        EXPECT_EQ(image->height, c.setup.height);
        for (const Expected& e : c.pixels) {
            // The top byte is masked off, so whatever the visual keeps above 24 bits does not
            // matter here.
            EXPECT_EQ(XGetPixel(image.get(), e.x, e.y) & 0xFFFFFF, e.rgb) << "at " << e.x << "," << e.y;
        }
    }
}

// At depth 32 nothing is flattened onto white. Black at alpha 128 becomes 0x80000000, with alpha
// in the top byte, and a fully transparent pixel keeps its colour with alpha 0.
TEST_F(Png2Test, KeepsAlphaAndColoursAtDepth32) {
    XVisualInfo info{};
    // The test is skipped when screen 0 offers no 32-bit TrueColor visual.
    if (XMatchVisualInfo(display_, 0, 32, TrueColor, &info) == 0) GTEST_SKIP() << "no 32-bit visual";
    useDepth(32, info.visual);
    const std::string path = dir_.sub("alpha.png");
    ASSERT_TRUE(writePng(path, make(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {0, 0, 0, 128, 10, 20, 30, 0})));
    std::string printed;
    ImagePtr image = load(path, &printed);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image.get(), 0, 0), 0x80000000ul);
    EXPECT_EQ(XGetPixel(image.get(), 1, 0), 0x000A141Eul);
}

// "<missing>" tells the loop not to write a file. messageFormat takes the path through %s.
// headerWidth is 40 when the header was read before the failure, and 0 otherwise.
struct FailureCase {
    const char* name;
    std::string content;  // file content; nullopt-like "<missing>" for no file
    const char* messageFormat;
    unsigned long headerWidth;  // what the outputs hold afterwards (0: untouched)
};

// Every call writes to the same source.png and reads it back at once, so calling it twice in a row
// is fine. An empty result means writePng failed, and the callers assert against that.
std::string pngBytes(const PngSpec& setup, const TempDir& dir) {
    const std::string path = dir.sub("source.png");
    if (!writePng(path, setup)) return {};
    return readFile(path);
}

TEST_F(Png2Test, RefusesWhatItCannotDecode) {
    const std::string good = pngBytes(patternPicture(40, 30), dir_);
    ASSERT_FALSE(good.empty());
    // A 1-bit grey row one pixel wider than kMaxPictureSide keeps the file small while its width
    // breaks the limit; the case expects the outputs to stay 0.
    const std::string wide = pngBytes(make(kMaxPictureSide + 1, 1, PNG_COLOR_TYPE_GRAY, 1,
                                           std::vector<uint16_t>(kMaxPictureSide + 1, 0)),
                                      dir_);
    ASSERT_FALSE(wide.empty());
    std::string corrupt = good;
    corrupt[corrupt.size() - 20] ^= 0x55;  // inside the image data: checksum fails
    const std::vector<FailureCase> cases = {
        {"missing", "<missing>", "[HttpDownloader] Unable to open file for reading: %s\n", 0},
        {"not_png", "this is a text file, not a picture\n", "[HttpDownloader] Failed to load PNG: %s\n", 0},
        {"empty", "", "[HttpDownloader] Failed to load PNG: %s\n", 0},
        {"truncated", good.substr(0, good.size() / 2), "[HttpDownloader] Failed to load PNG: %s\n", 40},
        {"corrupt", corrupt, "[HttpDownloader] Failed to load PNG: %s\n", 40},
        {"too_wide", wide, "[HttpDownloader] Failed to load PNG: %s\n", 0},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.sub(std::string(c.name) + ".bin");
        // The path for the missing case is never created.
        if (c.content != "<missing>") writeFile(path, c.content);
        std::string printed;
        unsigned long w = 0, h = 0;
        ImagePtr image = load(path, &printed, &w, &h);
        EXPECT_EQ(image, nullptr);
        char expected[512];
        snprintf(expected, sizeof expected, c.messageFormat, path.c_str());
        // A substring search, because the expected line only has to appear somewhere in what was
        // printed.
        EXPECT_NE(printed.find(expected), std::string::npos) << printed;
        EXPECT_EQ(w, c.headerWidth);
    }
}

// Bitwise CRC-32 (reflected polynomial 0xEDB88320, all-ones start and final inversion), as PNG
// chunks use. The term 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the
// polynomial is XORed in only for a set bit.
uint32_t crc32Of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG stores lengths, sizes and CRCs; each cast keeps the low 8
// bits of its shift.
std::string bigEndian(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data) {
    // The length counts only the data, and the CRC covers the type and the data but not the
    // length.
    return bigEndian(static_cast<uint32_t>(data.size())) + type + data + bigEndian(crc32Of(type + data));
}

// A 65-byte file whose header declares width x height 8-bit RGBA pixels and
// whose data is an empty zlib stream: all it claims, and nothing behind it.
std::string headerOnlyPng(uint32_t width, uint32_t height, bool interlaced) {
    // 13 bytes: width and height at 4 bytes each, the four fixed bytes, then the interlace byte.
    const std::string ihdr = bigEndian(width) + bigEndian(height) + std::string("\x08\x06\x00\x00", 4) +
                             std::string(1, interlaced ? '\x01' : '\x00');
    // 8 signature bytes + (12 + 13) for IHDR + (12 + 8) for IDAT + 12 for an empty IEND = 65
    // bytes.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
           chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

// The cases place the bound at 4096 × 4096 = 16,777,216 pixels. 16384 × 1024 is exactly that many
// and passes the header, while 4097 × 4096 and 16384 × 1025 are one row or column over and are
// refused.
TEST_F(Png2Test, PicturesWithTooManyPixelsAreRefusedAtTheHeader) {
    // The pixel bound, not the data, decides: a tiny file declaring
    // 16384 x 16384 interlaced pixels once allocated 2 GiB for rows and image
    // before its missing data was noticed.
    const std::string refusal = "picture has more pixels than a splash picture may have";
    struct Case {
        const char* name;
        std::string content;
        unsigned long width;
        bool refusedAtHeader;
    };
    const std::vector<Case> cases = {
        {"16384 x 16384 interlaced", headerOnlyPng(16384, 16384, true), 16384, true},
        {"4097 x 4096", headerOnlyPng(4097, 4096, false), 4097, true},
        {"16384 x 1025", headerOnlyPng(16384, 1025, true), 16384, true},
        // At the bound the header passes; the missing data fails later.
        {"4096 x 4096", headerOnlyPng(4096, 4096, false), 4096, false},
        {"16384 x 1024", headerOnlyPng(16384, 1024, false), 16384, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file.
        const std::string path = dir_.sub("big.png");
        writeFile(path, c.content);
        std::string printed;
        unsigned long w = 0, h = 0;
        // stderr is captured apart from the stdout that load() takes; the refusal text is looked
        // for only there.
        testing::internal::CaptureStderr();
        ImagePtr image = load(path, &printed, &w, &h);
        const std::string libpngSaid = testing::internal::GetCapturedStderr();
        EXPECT_EQ(image, nullptr);
        // Past the header the transformations are chosen and announced.
        const std::string announced = c.refusedAtHeader ? "" : "[HttpDownloader] RGB - ALPHA Image found\n";
        EXPECT_EQ(printed, announced + "[HttpDownloader] Failed to load PNG: " + path + "\n");
        // Even a refused picture reports its declared width, so the sizes are stored before the
        // pixel count is checked.
        EXPECT_EQ(w, c.width);  // the header was read
        EXPECT_EQ(libpngSaid.find(refusal) != std::string::npos, c.refusedAtHeader) << libpngSaid;
    }
    // 16384 on a side is still a picture when the pixels stay in bounds.
    const std::string path = dir_.sub("wide.png");
    // A single row of 16384 grey pixels is far below the pixel bound, so a long side alone is not
    // refused; the last pixel, x = 16383, must decode as black.
    ASSERT_TRUE(writePng(path, make(16384, 1, PNG_COLOR_TYPE_GRAY, 8, std::vector<uint16_t>(16384, 0))));
    std::string printed;
    unsigned long w = 0, h = 0;
    ImagePtr image = load(path, &printed, &w, &h);
    ASSERT_NE(image, nullptr) << printed;
    EXPECT_EQ(w, 16384u);
    EXPECT_EQ(XGetPixel(image.get(), 16383, 0) & 0xFFFFFFul, 0ul);
}

TEST_F(Png2Test, CopiesBuiltInBitmapsHonouringRowPadding) {
    // 3 pixels wide: 9 bytes a row, padded to 12. The padding holds 0xEE so a
    // wrong stride shows up as a wrong colour.
    const unsigned char bitmap[24] = {0x10, 0x20, 0x30, 1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 0xEE,
                                      7, 8, 9, 10, 11, 12, 0xA0, 0xB0, 0xC0, 0xEE, 0xEE, 0xEE};
    // Two rows of 12 bytes: 3 pixels at 32 bits with bytes_per_line 0, which Xlib computes as 12.
    // The image takes the buffer, and XDestroyImage frees it.
    char* data = static_cast<char*>(calloc(2, 3 * 4));
    ImagePtr image(XCreateImage(display_, DefaultVisual(display_, 0), 32, ZPixmap, 0, data, 3, 2, 32, 0));
    ASSERT_NE(image, nullptr);
    copyImageData(image.get(), bitmap);
    // The bitmap bytes run blue, green, red, so 0x10, 0x20, 0x30 become 0x302010, with 0xFF in the
    // top byte.
    EXPECT_EQ(XGetPixel(image.get(), 0, 0), 0xFF302010ul);
    EXPECT_EQ(XGetPixel(image.get(), 2, 0), 0xFF060504ul);
    // Row 1 must start at byte 12 (7, 8, 9). A 9-byte stride would read 0xEE padding instead.
    EXPECT_EQ(XGetPixel(image.get(), 0, 1), 0xFF090807ul);
    EXPECT_EQ(XGetPixel(image.get(), 2, 1), 0xFFC0B0A0ul);
}

// Spot-checks colours in the built-in tiles, reading them through bitmapPixel with each tile's own
// width.
TEST(BarTiles, HoldTheDesignedColours) {
    struct Spot {
        const unsigned char* tile;
        int width, x, y;
        uint32_t rgb;
    };
    const Spot spots[] = {
        {track, kTrackWidth, 0, 0, 0xDADADA},  {track, kTrackWidth, 3, 0, 0xD9D9D9},
        {track, kTrackWidth, 2, 9, 0xA6A6A6},  {track, kTrackWidth, 3, 9, 0x909090},
        {track, kTrackWidth, 3, 17, 0x747474}, {progress_lightblue, kFillWidth, 2, 0, 0xBDCDF5},
        {progress_lightblue, kFillWidth, 3, 9, 0x2F5ACB}, {progress_lightblue, kFillWidth, 2, 16, 0x3561DF},
        {progress_lightblue, kFillWidth, 0, 17, 0x0C3BB4}, {progress_lighblue_indefinite, kIndefiniteWidth, 0, 0, 0xBECDF5},
        {progress_lighblue_indefinite, kIndefiniteWidth, 9, 0, 0xBCCBF5},
        {progress_lighblue_indefinite, kIndefiniteWidth, 3, 17, 0x2457DD},
        {progress_lighblue_indefinite, kIndefiniteWidth, 9, 17, 0x3967E0},
        {progress_lighblue_indefinite, kIndefiniteWidth, 4, 9, 0x6F91E9},
    };
    for (const Spot& s : spots) {
        EXPECT_EQ(bitmapPixel(s.tile, s.width, s.x, s.y), s.rgb) << "pixel " << s.x << "," << s.y;
    }
    // The animated tile's rows are 30 bytes of pixels and 2 of padding.
    for (int y = 0; y < kBarHeight; ++y) {
        // Bytes 30 and 31 of every row must both be zero.
        const unsigned char* pad = progress_lighblue_indefinite + bitmapStride(kIndefiniteWidth) * y + 30;
        EXPECT_EQ(pad[0] | pad[1], 0) << "row " << y;
    }
}

}  // namespace
