// The splash window: the package's picture inside a white margin with a
// one-pixel #D2D2D2 frame, and an 18-pixel progress bar under it.
//
// Every frame is composed in a back buffer and copied to the window in one
// request. Once shown, an event thread redraws on exposure and a refresh
// thread redraws every 30 ms so the animated bar moves. Messages go straight
// to standard output ("[Splash] Can't open display" to standard error).
//
// Without a display (DISPLAY unset or no server) every call only prints its
// message and returns, so the launcher runs on unchanged.
//
// Calling order: init (first step of the run) -> setSplashBuffer (while the
// Params block is read) -> configureSplash (once) -> showSplash / hideSplash /
// setProgress / redraw in any order -> cleanup (just before the updater is
// launched). showSplash, setProgress and redraw draw nothing until
// configureSplash has made the back buffer.
//
// Threads: init, configureSplash, showSplash, hideSplash and cleanup belong to
// the main thread; setProgress and redraw may be called from any thread.
#pragma once

// The Xlib display type, so callers need not include Xlib.
typedef struct _XDisplay Display;

// Opens the connection on the first call (XInitThreads first, so the splash
// threads may share it; its failure prints "Warning: XInitThread failed!" and
// the display is opened anyway). Later calls return the same connection, or
// nullptr when the first attempt failed. The connection is never closed.
Display* getDisplay();

// Prints "[Splash] init()" and readies the splash: the first configureSplash
// then connects ("[Splash] Connecting to display ...") and prepares the
// hidden window (100 x 100 until configured), its graphics context, the bar
// tiles and the frame colour. A run that never configures a splash (the
// start of an installed application) never connects to the X server.
void init();

// Connects first when init was called and no connection was tried yet.
// Loads the PNG at path as the picture, sizes the window to the picture plus
// twice the margin with the bar hidden, and draws it. When the picture cannot
// be loaded it is not drawn and the previous picture size is kept (a damaged
// header must not size the window).
void configureSplash(const char* path);

// Maps the window. The first call (and the first after cleanup) starts the
// event and refresh threads; later calls only map the window again, so there
// is never more than one refresh thread and the animation speed stays fixed.
void showSplash();

// Unmaps the window; the threads keep running.
void hideSplash();

// Draws the whole window into the back buffer and copies it to the window.
// Advances the animated bar by one pixel when it is shown.
void redraw();

// Stops and joins the splash threads, so that nothing draws from here on; the
// window stays on screen with its last frame until the process ends. The lock
// is deliberately not destroyed: it is static and stays valid, so a later
// setProgress or redraw from any thread is still safe.
void cleanup();

// 0..100: determinate bar; -1: animated bar; -100: bar hidden; other negative
// values from -99 to -2: empty (white) bar area. Below -100 counts as 0, above
// 100 as 100. An unchanged value draws nothing. The first change away from
// -100 makes the window 18 rows taller; the window never shrinks again.
void setProgress(int value);

// The margin around the picture, in pixels (0 until set). Stored as given;
// drawing uses it clamped to 0..kMaxSplashMargin so that a negative or huge
// value cannot make an impossible window.
inline constexpr int kMaxSplashMargin = 4096;
void setSplashBuffer(int pixels);
int getSplashBuffer();

// Writes what the window shows to a PNG file (RGB, 8 bits per sample).
// The window must be mapped. Returns 0 on success, -1 otherwise (no display,
// unmapped window, unwritable file).
int saveSplashSnapshot(const char* path);
