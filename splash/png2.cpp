#include "splash/png2.h"

#include "splash/bartiles.h"

#include "common/handles.h"
#include "common/safefile.h"

#include <X11/Xutil.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct XorgContext {
    Display* display = nullptr;
    Window window = 0;
    int depth = 0;
    Visual* visual = nullptr;
};
XorgContext xorg;

// libpng's read struct and its info, destroyed together.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
};

void destroyPngRead(PngRead* read) {
    if (read->png != nullptr)
        png_destroy_read_struct(&read->png, read->info != nullptr ? &read->info : nullptr, nullptr);
    delete read;
}
using PngReadPtr = std::unique_ptr<PngRead, ReleaseWith<destroyPngRead>>;

// Everything one decode holds. libpng reports errors by longjmp, which must
// not cross anything with a destructor: the record lives in the caller's
// frame, which releases it on every road, and the decode step only works on
// it through a pointer.
struct PngJob {
    const char* path = nullptr;
    FilePtr file;
    PngReadPtr read;
    MallocPtr<unsigned char> rows;  // one row, or every row of an interlaced file
    ImagePtr image;
};

// Every row arrives as 8-bit red, green, blue, alpha.
void chooseTransformations(png_structp png, png_infop info, int bitDepth, int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_PALETTE:
            png_set_palette_to_rgb(png);
            if (bitDepth < 8) png_set_packing(png);
            break;
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            // Also widens 1, 2 and 4-bit grey to the right 8-bit levels.
            png_set_gray_to_rgb(png);
            break;
        case PNG_COLOR_TYPE_RGB:
            printf("[HttpDownloader] RGB Image found\n");
            png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            printf("[HttpDownloader] RGB - ALPHA Image found\n");
            break;
        default:
            break;
    }
    if (bitDepth == 16) png_set_strip_16(png);
    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (hasTrns) png_set_tRNS_to_alpha(png);
    const bool hasAlpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || hasTrns;
    if (!hasAlpha && colourType != PNG_COLOR_TYPE_RGB) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
}

// Flattening onto white is done in extended precision: (0,0,0,128) must give
// 126 and (0,0,0,200) 54, because t lands just below a whole number there.
unsigned long packPixel(const unsigned char* rgba, bool flatten) {
    unsigned long r = rgba[0], g = rgba[1], b = rgba[2];
    const unsigned long a = rgba[3];
    if (flatten) {
        const long double alpha = static_cast<long double>(a) / 255.0L;
        const long double t = (1.0L - alpha) * 255.0L;
        r = static_cast<unsigned long>(alpha * static_cast<long double>(r) + t);
        g = static_cast<unsigned long>(alpha * static_cast<long double>(g) + t);
        b = static_cast<unsigned long>(alpha * static_cast<long double>(b) + t);
    }
    return a << 24 | r << 16 | g << 8 | b;
}

}  // namespace

void destroyImage(XImage* image) { XDestroyImage(image); }

XImage* xorg_create_image(unsigned long width, unsigned long height) {
    XImage* image = XCreateImage(xorg.display, xorg.visual, static_cast<unsigned>(xorg.depth), ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (image == nullptr) return nullptr;
    image->data = static_cast<char*>(calloc(height, static_cast<size_t>(image->bytes_per_line)));
    if (image->data == nullptr) {
        XDestroyImage(image);
        return nullptr;
    }
    return image;
}

namespace {

enum class Decoded { kOk, kPngError, kNoImage };

// Reads the whole file into job->image. On failure job holds whatever was
// made, for the caller to release. No object with a destructor may live in
// this frame: libpng leaves it by longjmp.
Decoded decode(PngJob* job, unsigned long* outWidth, unsigned long* outHeight) {
    png_structp png = job->read->png;
    png_infop info = job->read->info;
    if (setjmp(png_jmpbuf(png))) return Decoded::kPngError;
    png_init_io(png, job->file.get());
    png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colourType, nullptr, nullptr, nullptr);
    *outWidth = width;
    *outHeight = height;
    if (static_cast<unsigned long long>(width) * height > kMaxPicturePixels) {
        png_error(png, "picture has more pixels than a splash picture may have");
    }
    chooseTransformations(png, info, bitDepth, colourType);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    // An interlaced file fills each row over several passes, so all rows are
    // kept; otherwise one row is enough.
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    const size_t keptRows = passes > 1 ? height : 1;
    job->rows.reset(static_cast<unsigned char*>(calloc(keptRows, rowBytes)));
    if (!job->rows) png_error(png, "out of memory for rows");
    job->image.reset(xorg_create_image(width, height));
    if (!job->image) {
        printf("[HttpDownloader] Failed to create XImage for PNG: %s\n", job->path);
        return Decoded::kNoImage;
    }
    const bool flatten = xorg.depth < 32;
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            unsigned char* row = job->rows.get() + (passes > 1 ? y * rowBytes : 0);
            png_read_row(png, row, nullptr);
            if (pass + 1 < passes) continue;
            for (png_uint_32 x = 0; x < width; ++x)
                XPutPixel(job->image.get(), x, y, packPixel(row + 4 * x, flatten));
        }
    }
    return Decoded::kOk;
}

}  // namespace

int xorg_initialize(Display* display, Window window, int depth, Visual* visual) {
    xorg = XorgContext{display, window, depth, visual};
    return 1;
}

XImage* xorg_load_image_from_png(const char* path, unsigned long* width, unsigned long* height) {
    // The picture may lie in a folder that others can write: a link planted
    // under its name is not followed, and only a regular file is read (a
    // FIFO would hold the run).
    PngJob job;
    job.path = path;
    job.file.reset(openStreamForReading(path));
    if (!job.file) {
        printf("[HttpDownloader] Unable to open file for reading: %s\n", path);
        return nullptr;
    }
    job.read.reset(new PngRead);
    job.read->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (job.read->png == nullptr) {
        printf("[HttpDownloader] Failed to create PNG read struct: %s\n", path);
        return nullptr;
    }
    job.read->info = png_create_info_struct(job.read->png);
    if (job.read->info == nullptr) {
        printf("[HttpDownloader] Failed to create PNG info struct: %s\n", path);
        return nullptr;
    }
    const Decoded result = decode(&job, width, height);
    if (result == Decoded::kPngError) printf("[HttpDownloader] Failed to load PNG: %s\n", path);
    if (result != Decoded::kOk) return nullptr;
    return job.image.release();
}

void copyImageData(XImage* image, const unsigned char* bitmap) {
    const size_t stride = bitmapStride(image->width);
    for (int y = 0; y < image->height; ++y) {
        const unsigned char* row = bitmap + static_cast<size_t>(y) * stride;
        for (int x = 0; x < image->width; ++x) {
            const unsigned char* p = row + 3 * static_cast<size_t>(x);
            XPutPixel(image, x, y, 0xFFul << 24 | static_cast<unsigned long>(p[2]) << 16 |
                                       static_cast<unsigned long>(p[1]) << 8 | p[0]);
        }
    }
}
