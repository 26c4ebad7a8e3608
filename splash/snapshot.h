// Saving an X image as a PNG file, for screenshots of the splash window.
#pragma once

#include <X11/Xlib.h>

// Writes image as an 8-bit RGB PNG at path, reading each pixel with
// XGetPixel and taking red, green and blue from bits 16-23, 8-15 and 0-7 (the
// TrueColor layout png2.h assumes). Returns 0, or -1 when the file cannot be
// written.
int writeImagePng(XImage* image, const char* path);
