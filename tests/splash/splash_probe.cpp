// Probe for the splash window tests: runs the splash calls named on its
// command line, in order, in a fresh process (the splash state is
// process-wide), and reports what a second X connection sees.
//
//   nodisplay        unset DISPLAY
//   margin N         setSplashBuffer(N)
//   init | show | hide | redraw | cleanup
//   configure PATH   configureSplash(PATH)
//   progress N       setProgress(N)
//   map              map the window from the observer connection (no threads;
//                    the window shows nothing until the next redraw)
//   snap FILE        write the window's pixels as a binary PPM (P6)
//   save FILE        saveSplashSnapshot(FILE); prints "save failed" on failure
//   state            print "state WIDTHxHEIGHT viewable|unmapped"
//   threads          print "threads N" (threads in this process)
//   sleep MS
//   exit N           exit(N) at once, as a run that ends does: no cleanup
// Ends by printing "probe done".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "splash/splash.h"

namespace {

Display* observer = nullptr;

Display* observe() {
    if (observer == nullptr) observer = XOpenDisplay(nullptr);
    if (observer == nullptr) {
        fprintf(stderr, "probe: no observer connection\n");
        exit(3);
    }
    return observer;
}

bool isSplashWindow(Display* d, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    bool found = false;
    if (XGetWindowProperty(d, w, property, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
        found = *reinterpret_cast<Atom*>(data) == XInternAtom(d, "_NET_WM_WINDOW_TYPE_SPLASH", False);
    }
    if (data != nullptr) XFree(data);
    return found;
}

// The one top-level window typed as a splash window.
Window splashWindow() {
    Display* d = observe();
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            if (isSplashWindow(d, children[i])) found = children[i];
        }
    }
    if (children != nullptr) XFree(children);
    if (found == 0) {
        fprintf(stderr, "probe: no splash window\n");
        exit(4);
    }
    return found;
}

// Makes sure the server has handled every request the splash sent.
void settle() {
    if (getDisplay() != nullptr) XSync(getDisplay(), False);
    XSync(observe(), False);
}

void snap(const char* path) {
    settle();
    Display* d = observe();
    XWindowAttributes a{};
    XGetWindowAttributes(d, splashWindow(), &a);
    FILE* out = fopen(path, "wb");
    if (out == nullptr) exit(5);
    if (a.map_state != IsViewable) {
        fputs("unmapped", out);
        fclose(out);
        return;
    }
    XImage* image = XGetImage(d, splashWindow(), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    fprintf(out, "P6\n%d %d\n255\n", a.width, a.height);
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            fputc(static_cast<int>((p >> 16) & 0xFF), out);
            fputc(static_cast<int>((p >> 8) & 0xFF), out);
            fputc(static_cast<int>(p & 0xFF), out);
        }
    }
    XDestroyImage(image);
    fclose(out);
}

void printState() {
    settle();
    XWindowAttributes a{};
    XGetWindowAttributes(observe(), splashWindow(), &a);
    printf("state %dx%d %s\n", a.width, a.height, a.map_state == IsViewable ? "viewable" : "unmapped");
}

void printThreads() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
        closedir(d);
    }
    printf("threads %d\n", count);
}

void mapFromObserver() {
    Display* d = observe();
    XMapWindow(d, splashWindow());
    XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        const char* arg = i + 1 < argc ? argv[i + 1] : "";
        if (command == "nodisplay") {
            unsetenv("DISPLAY");
        } else if (command == "margin") {
            setSplashBuffer(atoi(arg)), ++i;
        } else if (command == "init") {
            init();
        } else if (command == "configure") {
            configureSplash(arg), ++i;
        } else if (command == "show") {
            showSplash();
        } else if (command == "hide") {
            hideSplash();
        } else if (command == "redraw") {
            redraw();
        } else if (command == "cleanup") {
            cleanup();
        } else if (command == "progress") {
            setProgress(atoi(arg)), ++i;
        } else if (command == "map") {
            mapFromObserver();
        } else if (command == "snap") {
            snap(arg), ++i;
        } else if (command == "save") {
            settle();
            if (saveSplashSnapshot(arg) != 0) printf("save failed\n");
            ++i;
        } else if (command == "state") {
            printState();
        } else if (command == "threads") {
            printThreads();
        } else if (command == "sleep") {
            millisleep(atol(arg)), ++i;
        } else if (command == "exit") {
            exit(atoi(arg));
        } else {
            fprintf(stderr, "probe: unknown command %s\n", command.c_str());
            return 2;
        }
    }
    // Stop the splash threads before the process ends, so the sanitizers'
    // exit-time checks never run beside a drawing thread.
    cleanup();
    if (observer != nullptr) XCloseDisplay(observer);
    printf("probe done\n");
    return 0;
}
