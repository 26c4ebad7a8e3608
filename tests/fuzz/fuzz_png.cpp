// The splash picture loader on any file, against a private Xvfb: the
// decode either gives an image of the header's size or nothing.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "splash/png2.h"
#include "tests/fuzz/fuzzsupport.h"
#include "tests/splash/xvfb.h"

namespace {

// Made once; the server ends with this process (its destructor, or the
// parent-death signal it is started with when the process dies).
ravel::test::XvfbServer* server = nullptr;
Display* display = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ravel::fuzz::quietStandardOutput();
    static ravel::test::XvfbServer xvfb;
    server = &xvfb;
    if (!server->ok() || (display = XOpenDisplay(server->display().c_str())) == nullptr) {
        fprintf(stderr, "fuzz_png: no X server (is Xvfb installed?)\n");
        abort();
    }
    xorg_initialize(display, DefaultRootWindow(display), DefaultDepth(display, 0), DefaultVisual(display, 0));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = ravel::fuzz::fuzzTempFolder() + "/picture.png";
    ravel::fuzz::writeInput(path, data, size);
    unsigned long width = 0, height = 0;
    XImage* image = xorg_load_image_from_png(path.c_str(), &width, &height);
    if (image != nullptr) {
        if (static_cast<unsigned long>(image->width) != width ||
            static_cast<unsigned long>(image->height) != height || width > kMaxPictureSide ||
            height > kMaxPictureSide || width * height > kMaxPicturePixels) {
            abort();
        }
        XDestroyImage(image);
    }
    return 0;
}
