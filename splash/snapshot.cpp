#include "splash/snapshot.h"

#include <X11/Xutil.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace {

// Plain data only: libpng leaves writeRows by longjmp.
struct PngWriteJob {
    FILE* file;
    png_structp png;
    png_infop info;
    unsigned char* row;
};

bool writeRows(PngWriteJob* job, XImage* image) {
    if (setjmp(png_jmpbuf(job->png))) return false;
    png_init_io(job->png, job->file);
    png_set_IHDR(job->png, job->info, static_cast<png_uint_32>(image->width), static_cast<png_uint_32>(image->height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job->png, job->info);
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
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
    PngWriteJob job{fopen(path, "wb"), nullptr, nullptr, nullptr};
    if (job.file == nullptr) return -1;
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (job.png != nullptr) job.info = png_create_info_struct(job.png);
    job.row = static_cast<unsigned char*>(malloc(static_cast<size_t>(image->width) * 3 + 1));
    const bool written = job.info != nullptr && job.row != nullptr && writeRows(&job, image);
    if (job.png != nullptr) png_destroy_write_struct(&job.png, job.info != nullptr ? &job.info : nullptr);
    free(job.row);
    const bool closed = fclose(job.file) == 0;
    return written && closed ? 0 : -1;
}
