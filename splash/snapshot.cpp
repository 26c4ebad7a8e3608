/*
 * Saves an X image as an 8-bit RGB PNG through libpng. writeImagePng opens the file and creates
 * the write struct, the info struct and a row buffer, each held by a handle in its own frame. It
 * then hands plain pointers to writeRows, which makes every libpng call under setjmp, so a libpng
 * error returns false there instead of jumping past those handles. The call succeeds only when
 * both the writing and the closing succeed.
 */
#include "splash/snapshot.h"

#include <X11/Xutil.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/handles.h"

namespace {

// libpng's write struct and its info, destroyed together.
struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
};

void destroyPngWrite(PngWrite* write) {
    if (write->png != nullptr) png_destroy_write_struct(&write->png, write->info != nullptr ? &write->info : nullptr);
    delete write;
}
using PngWritePtr = std::unique_ptr<PngWrite, ReleaseWith<destroyPngWrite>>;

// What writeRows works on. Plain pointers only: libpng leaves writeRows by
// longjmp; their owners live in the caller's frame.
struct PngWriteJob {
    FILE* file;
    png_structp png;
    png_infop info;
    unsigned char* row;
};

bool writeRows(PngWriteJob* job, XImage* image) {
    // Any libpng error during writing jumps back here and gives false.
    if (setjmp(png_jmpbuf(job->png))) return false;
    png_init_io(job->png, job->file);
    png_set_IHDR(job->png, job->info, static_cast<png_uint_32>(image->width), static_cast<png_uint_32>(image->height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job->png, job->info);
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // For pixel 0x336699 the row gets 0x33, 0x66 and 0x99; bits above 23 are dropped.
            job->row[3 * x] = static_cast<unsigned char>(pixel >> 16);
            job->row[3 * x + 1] = static_cast<unsigned char>(pixel >> 8);
            job->row[3 * x + 2] = static_cast<unsigned char>(pixel);
        }
        png_write_row(job->png, job->row);
    }
    png_write_end(job->png, nullptr);
    return true;
}

}  // namespace

int writeImagePng(XImage* image, const char* path) {
    FilePtr file(fopen(path, "wb"));
    if (!file) return -1;
    PngWritePtr write(new PngWrite);
    write->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (write->png != nullptr) write->info = png_create_info_struct(write->png);
    // The extra byte keeps the request nonzero for a zero-width image.
    MallocPtr<unsigned char> row(static_cast<unsigned char*>(malloc(static_cast<size_t>(image->width) * 3 + 1)));
    PngWriteJob job{file.get(), write->png, write->info, row.get()};
    // info stays null whenever the write struct could not be made, so this one test covers both.
    const bool written = job.info != nullptr && job.row != nullptr && writeRows(&job, image);
    write.reset();  // libpng is done with the stream before it is closed
    const bool closed = closeChecked(file);
    return written && closed ? 0 : -1;
}
