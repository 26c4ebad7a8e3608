// grab-splash OUT.png TIMEOUT_MS
//
// Waits (at most TIMEOUT_MS) on $DISPLAY for a mapped window typed as a
// splash window, gives it 400 ms to show its bar, then saves what it shows
// to OUT.png and prints "<width>x<height>". Exit code 1 when no such window
// appeared or it could not be saved.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "splash/snapshot.h"

namespace {

bool isSplash(Display* d, Window w, Atom typeAtom, Atom splashAtom) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, typeAtom, 0, 1, False, XA_ATOM, &actual, &format, &count, &after, &data) !=
        Success) {
        return false;
    }
    const bool splash = data != nullptr && count == 1 && *reinterpret_cast<Atom*>(data) == splashAtom;
    if (data != nullptr) XFree(data);
    return splash;
}

Window findMappedSplash(Display* d, Atom typeAtom, Atom splashAtom) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return 0;
    for (unsigned int i = 0; i < n && found == 0; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
            isSplash(d, children[i], typeAtom, splashAtom)) {
            found = children[i];
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

int grab(Display* d, const char* out, long timeoutMs) {
    const Atom typeAtom = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom splashAtom = XInternAtom(d, "_NET_WM_WINDOW_TYPE_SPLASH", False);
    for (long waited = 0; waited < timeoutMs; waited += 10) {
        const Window w = findMappedSplash(d, typeAtom, splashAtom);
        if (w == 0) {
            usleep(10000);
            continue;
        }
        usleep(400000);
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, w, &a)) return 1;
        XImage* image = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  AllPlanes, ZPixmap);
        if (image == nullptr) return 1;
        const int written = writeImagePng(image, out);
        XDestroyImage(image);
        if (written != 0) return 1;
        printf("%dx%d\n", a.width, a.height);
        fflush(stdout);
        return 0;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: grab-splash OUT.png TIMEOUT_MS\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 1;
    XSetErrorHandler(ignoreErrors);  // the window may vanish at any moment
    const int result = grab(d, argv[1], atol(argv[2]));
    XCloseDisplay(d);
    return result;
}
