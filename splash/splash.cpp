#include "splash/splash.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <type_traits>

#include "common/handles.h"

#include "splash/bartiles.h"
#include "splash/png2.h"
#include "splash/snapshot.h"

namespace {

constexpr int kHiddenBar = -100;
constexpr int kAnimatedBar = -1;

// Set once by getDisplay on the main thread before any splash thread exists.
Display* disp = nullptr;
bool displayOpened = false;
// init was called: the first configureSplash connects (a run that never
// shows a window never talks to the X server).
bool initRequested = false;
bool connectTried = false;
int s = 0;
Visual* vis = nullptr;
int depth = 0;
Colormap cm = 0;
unsigned long white = 0;
Window win = 0;
GC gc = nullptr;
XColor greyColour{};

// Guards everything redraw reads: the picture and its size, the back buffer,
// the progress value and the animation phase. Initialised before any code
// runs, so it is usable before init, and with nothing to destroy, so it stays
// valid while a thread could still take it.
std::mutex lock;
static_assert(std::is_trivially_destructible_v<std::mutex>, "the splash lock must outlive every thread");

// The event and refresh threads; running() is what showSplash and cleanup go
// by. They belong to the main thread. Never destroyed: a run that ends while
// they run must not wait for them (the event thread sleeps in XNextEvent).
struct SplashThreads {
    JoinedThread events;
    JoinedThread refresh;
};
SplashThreads& threads = *new SplashThreads;
std::atomic<bool> stopThreads{false};

XImage* splashImage = nullptr;
unsigned long image_width = 100;
unsigned long image_height = 100;
Pixmap double_buffer = 0;
unsigned int bufferHeight = 0;

int progressPercent = 0;
int currentFrame = 0;
int maxFrames = 0;
XImage* progressImage = nullptr;
XImage* progressIndefiniteImage = nullptr;
XImage* trackImage = nullptr;

int splashBuffer = 0;

// Window width, picture-area height and the margin in effect. Call with the
// lock held.
struct Geometry {
    unsigned int width;
    unsigned int pictureHeight;
    int margin;
};

Geometry geometry() {
    const int margin = std::clamp(splashBuffer, 0, kMaxSplashMargin);
    return Geometry{static_cast<unsigned int>(image_width + 2 * margin),
                    static_cast<unsigned int>(image_height + 2 * margin), margin};
}

// Call with the lock held.
void replaceBackBuffer(unsigned int width, unsigned int height) {
    if (double_buffer != 0) XFreePixmap(disp, double_buffer);
    double_buffer = XCreatePixmap(disp, win, width, height, static_cast<unsigned int>(depth));
    bufferHeight = height;
}

XImage* makeTile(const unsigned char* bitmap, int width, const char* name) {
    XImage* tile = xorg_create_image(static_cast<unsigned long>(width), kBarHeight);
    if (tile == nullptr) {
        printf("[Splash] Failed to create XImage for %s\n", name);
        return nullptr;
    }
    copyImageData(tile, bitmap);
    return tile;
}

void createBarImages() {
    progressImage = makeTile(progress_lightblue, kFillWidth, "progressImage");
    progressIndefiniteImage = makeTile(progress_lighblue_indefinite, kIndefiniteWidth, "progressIndefiniteImage");
    trackImage = makeTile(track, kTrackWidth, "trackImage");
    maxFrames = kIndefiniteWidth;
}

void markAsSplashWindow() {
    const Atom type = XInternAtom(disp, "_NET_WM_WINDOW_TYPE", False);
    const Atom splash = XInternAtom(disp, "_NET_WM_WINDOW_TYPE_SPLASH", False);
    XChangeProperty(disp, win, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&splash),
                    1);
}

void prepareWindow() {
    s = DefaultScreen(disp);
    vis = DefaultVisual(disp, s);
    depth = DefaultDepth(disp, s);
    cm = DefaultColormap(disp, s);
    white = WhitePixel(disp, s);
    // Placing the window is left to the window manager.
    win = XCreateSimpleWindow(disp, RootWindow(disp, s), 200, 200, static_cast<unsigned int>(image_width),
                              static_cast<unsigned int>(image_height), 0, white, white);
    XSelectInput(disp, win, ExposureMask | StructureNotifyMask);
    xorg_initialize(disp, win, depth, vis);
    markAsSplashWindow();
    gc = XCreateGC(disp, win, 0, nullptr);
    createBarImages();
    XParseColor(disp, DefaultColormap(disp, 0), "#D2D2D2", &greyColour);
    XAllocColor(disp, DefaultColormap(disp, 0), &greyColour);
}

// Copies part of a tile into the bar row of the back buffer, never past the
// window's right edge. A tile that could not be made is not drawn.
void putTile(XImage* tile, int srcX, int x, int width, const Geometry& g) {
    width = std::min(width, static_cast<int>(g.width) - x);
    if (tile == nullptr || width <= 0) return;
    XPutImage(disp, double_buffer, gc, tile, srcX, 0, x, static_cast<int>(g.pictureHeight),
              static_cast<unsigned int>(width), kBarHeight);
}

// Tiles overlap by one column, so only their first three columns show: the
// fourth, darker one is covered by the next tile or the track.
void drawDeterminateBar(const Geometry& g, int percent) {
    const int width = static_cast<int>(g.width);
    const int fillEnd = static_cast<int>(static_cast<long>(width) * percent / 100);
    for (int x = 0; x < fillEnd; x += kFillWidth - 1) putTile(progressImage, 0, x, kFillWidth, g);
    for (int x = fillEnd; x < width; x += kTrackWidth - 1) putTile(trackImage, 0, x, kTrackWidth, g);
}

// Moves one pixel to the right per call; phases 0 and maxFrames look alike.
void drawAnimatedBar(const Geometry& g) {
    if (++currentFrame > maxFrames) currentFrame = 0;
    for (int x = currentFrame - maxFrames; x < static_cast<int>(g.width); x += kIndefiniteWidth) {
        if (x < 0) {
            putTile(progressIndefiniteImage, -x, 0, kIndefiniteWidth + x, g);
        } else {
            putTile(progressIndefiniteImage, 0, x, kIndefiniteWidth, g);
        }
    }
}

// Call with the lock held and the back buffer made.
void composeFrame(const Geometry& g) {
    const unsigned int fullHeight = g.pictureHeight + kBarHeight;
    XSetForeground(disp, gc, white);
    XFillRectangle(disp, double_buffer, gc, 0, 0, g.width, fullHeight);
    if (splashImage != nullptr) {
        XPutImage(disp, double_buffer, gc, splashImage, 0, 0, g.margin, g.margin,
                  static_cast<unsigned int>(splashImage->width), static_cast<unsigned int>(splashImage->height));
    }
    XSetForeground(disp, gc, greyColour.pixel);
    const unsigned int frameHeight = progressPercent == kHiddenBar ? g.pictureHeight : fullHeight;
    XDrawRectangle(disp, double_buffer, gc, 0, 0, g.width - 1, frameHeight - 1);
    if (progressPercent >= 0) {
        drawDeterminateBar(g, progressPercent);
    } else if (progressPercent == kAnimatedBar) {
        drawAnimatedBar(g);
    }
}

// Redraws every 30 ms until cleanup stops it, so the animated bar moves.
void refreshEvery30ms() {
    while (!stopThreads) {
        redraw();
        const timespec pause{0, 30000000};
        nanosleep(&pause, nullptr);
    }
}

// Redraws on exposure until cleanup wakes it to stop, or the window is gone.
void processEvents() {
    for (;;) {
        XEvent event;
        XNextEvent(disp, &event);
        if (stopThreads) return;
        if (event.type == Expose) {
            redraw();
        } else if (event.type == DestroyNotify) {
            return;
        }
    }
}

const char* displayNameForMessages() {
    const char* name = getenv("DISPLAY");
    return name != nullptr ? name : "(null)";
}

// The connection and the hidden window, made once, when init was called.
void connectOnce() {
    if (!initRequested || connectTried) return;
    connectTried = true;
    const char* name = displayNameForMessages();
    printf("[Splash] Connecting to display %s\n", name);
    if (getDisplay() == nullptr) {
        fprintf(stderr, "[Splash] Can't open display %s\n", name);
        return;
    }
    printf("[Splash] Initialising X connection...\n");
    prepareWindow();
}

}  // namespace

Display* getDisplay() {
    if (!displayOpened) {
        displayOpened = true;
        if (XInitThreads() == 0) printf("Warning: XInitThread failed!\n");
        disp = XOpenDisplay(nullptr);
    }
    return disp;
}

void init() {
    printf("[Splash] init()\n");
    initRequested = true;
}

void configureSplash(const char* path) {
    connectOnce();
    printf("[Splash] configureSplash with URL %s\n", path);
    if (disp == nullptr) return;
    unsigned long width = 0;
    unsigned long height = 0;
    XImage* picture = xorg_load_image_from_png(path, &width, &height);
    unsigned long shownWidth = 0;
    unsigned long shownHeight = 0;
    {
        std::lock_guard guard(lock);
        if (splashImage != nullptr) XDestroyImage(splashImage);
        splashImage = picture;
        if (picture != nullptr) {
            image_width = width;
            image_height = height;
        }
        const Geometry g = geometry();
        XResizeWindow(disp, win, g.width, g.pictureHeight);
        replaceBackBuffer(g.width, g.pictureHeight);
        // The window now fits the hidden bar; record that directly, since a
        // second configuration may find the bar already at -100.
        progressPercent = kHiddenBar;
        shownWidth = image_width;
        shownHeight = image_height;
    }
    printf("[Splash] Got image of size: %lu x %lu\n", shownWidth, shownHeight);
    redraw();
}

void showSplash() {
    printf("[Splash] showSplash()\n");
    if (disp == nullptr) return;
    XMapWindow(disp, win);
    XFlush(disp);
    if (threads.events.running() || threads.refresh.running()) return;
    printf("[Splash] Creating splash thread\n");
    fflush(stdout);
    stopThreads = false;
    threads.events.start(processEvents);
    threads.refresh.start(refreshEvery30ms);
}

void hideSplash() {
    printf("[Splash] hideSplash()\n");
    if (disp == nullptr) return;
    XUnmapWindow(disp, win);
    XFlush(disp);
}

void redraw() {
    if (disp == nullptr) return;
    std::lock_guard guard(lock);
    if (double_buffer == 0) return;  // not configured yet
    const Geometry g = geometry();
    composeFrame(g);
    // Only what the back buffer holds: while the bar is hidden it is shorter
    // than the full height.
    const unsigned int height = std::min(g.pictureHeight + kBarHeight, bufferHeight);
    XCopyArea(disp, double_buffer, win, gc, 0, 0, g.width, height, 0, 0);
    XFlush(disp);
}

void cleanup() {
    if (disp == nullptr || !(threads.events.running() || threads.refresh.running())) return;
    stopThreads = true;
    if (threads.events.running()) {
        // The event thread sleeps in XNextEvent: an event of our own wakes
        // it. With no event mask it goes to the window's creator, us.
        XEvent wake{};
        wake.xclient.type = ClientMessage;
        wake.xclient.window = win;
        wake.xclient.message_type = XInternAtom(disp, "RAVELKIT_SPLASH_STOP", False);
        wake.xclient.format = 32;
        XSendEvent(disp, win, False, NoEventMask, &wake);
        XFlush(disp);
        threads.events.join();
    }
    threads.refresh.join();
}

void setProgress(int value) {
    if (value < kHiddenBar) {
        value = 0;
    } else if (value > 100) {
        value = 100;
    }
    {
        std::lock_guard guard(lock);
        if (value == progressPercent || disp == nullptr) return;
        if (progressPercent == kHiddenBar) {
            const Geometry g = geometry();
            XResizeWindow(disp, win, g.width, g.pictureHeight + kBarHeight);
            replaceBackBuffer(g.width, g.pictureHeight + kBarHeight);
        }
        progressPercent = value;
    }
    redraw();
}

void setSplashBuffer(int pixels) {
    std::lock_guard guard(lock);
    splashBuffer = pixels;
}

int getSplashBuffer() {
    std::lock_guard guard(lock);
    return splashBuffer;
}

int saveSplashSnapshot(const char* path) {
    if (disp == nullptr) return -1;
    XWindowAttributes attributes{};
    XSync(disp, False);
    if (XGetWindowAttributes(disp, win, &attributes) == 0 || attributes.map_state != IsViewable) return -1;
    ImagePtr shot(XGetImage(disp, win, 0, 0, static_cast<unsigned int>(attributes.width),
                            static_cast<unsigned int>(attributes.height), AllPlanes, ZPixmap));
    if (!shot) return -1;
    return writeImagePng(shot.get(), path);
}
