// The splash window on a real X server. Each scenario runs in a fresh probe
// process (splash_probe.cpp) with DISPLAY set to this test's own Xvfb, and
// the window is read back through a second connection.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "splash/bartiles.h"
#include "tests/splash/pngfixture.h"
#include "tests/splash/xvfb.h"
#include "tests/support/testsupport.h"

using namespace ravel::test;

namespace {

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kFrame = 0xD2D2D2;

// A window read back by the probe's "snap".
struct Snapshot {
    int width = 0;
    int height = 0;
    std::string rgb;
    bool mapped = false;

    uint32_t at(int x, int y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return static_cast<uint32_t>(static_cast<unsigned char>(rgb[i]) << 16 |
                                     static_cast<unsigned char>(rgb[i + 1]) << 8 |
                                     static_cast<unsigned char>(rgb[i + 2]));
    }
};

Snapshot readSnapshot(const std::string& path) {
    Snapshot s;
    const std::string data = readFile(path);
    int header = 0;
    if (sscanf(data.c_str(), "P6\n%d %d\n255\n%n", &s.width, &s.height, &header) != 2 || header == 0) return s;
    s.rgb = data.substr(static_cast<size_t>(header));
    s.mapped = s.rgb.size() == static_cast<size_t>(s.width) * s.height * 3;
    return s;
}

// Compares every pixel of a region with expected(x, y); reports the first
// few differences.
void expectRegion(const Snapshot& s, int x0, int y0, int x1, int y1,
                  const std::function<uint32_t(int, int)>& expected, const char* what) {
    int wrong = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const uint32_t want = expected(x, y);
            if (s.at(x, y) != want && ++wrong <= 3) {
                ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << std::hex << s.at(x, y)
                              << ", expected " << want;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << what;
}

// The picture area of a window of the picture fixture with margin m: frame on
// the outermost pixels (round the picture area only while the bar is
// hidden), white margin, picture at (m, m).
void expectPictureArea(const Snapshot& s, int margin, int picW, int picH, bool barShown, bool withPicture = true) {
    const int w = picW + 2 * margin;
    const int h0 = picH + 2 * margin;
    expectRegion(s, 0, 0, w, h0, [&](int x, int y) -> uint32_t {
        if (x == 0 || x == w - 1 || y == 0 || (!barShown && y == h0 - 1)) return kFrame;
        const bool inPicture = x >= margin && x < margin + picW && y >= margin && y < margin + picH;
        return inPicture && withPicture ? pictureColour(x - margin, y - margin) : kWhite;
    }, "picture area");
}

// Determinate bar: fill tiles every 3 pixels up to fillEnd, track after it.
void expectDeterminateBar(const Snapshot& s, int h0, int percent) {
    const int fillEnd = s.width * percent / 100;
    expectRegion(s, 0, h0, s.width, h0 + kBarHeight, [&](int x, int y) {
        return x < fillEnd ? bitmapPixel(progress_lightblue, kFillWidth, x % 3, y - h0)
                           : bitmapPixel(track, kTrackWidth, (x - fillEnd) % 3, y - h0);
    }, "determinate bar");
}

uint32_t animatedPixel(int phase, int x, int row) {
    return bitmapPixel(progress_lighblue_indefinite, kIndefiniteWidth, (x - phase + kIndefiniteWidth) % kIndefiniteWidth,
                       row);
}

void expectAnimatedBar(const Snapshot& s, int h0, int phase) {
    expectRegion(s, 0, h0, s.width, h0 + kBarHeight, [&](int x, int y) { return animatedPixel(phase, x, y - h0); },
                 "animated bar");
}

// Which phase (0-9, phase 10 looks like 0) the bar shows, or -1 for none:
// a frame copied in one piece always shows exactly one.
int animatedPhase(const Snapshot& s, int h0) {
    for (int phase = 0; phase < kIndefiniteWidth; ++phase) {
        bool all = true;
        for (int y = 0; y < kBarHeight && all; ++y) {
            for (int x = 0; x < s.width && all; ++x) all = s.at(x, h0 + y) == animatedPixel(phase, x, y);
        }
        if (all) return phase;
    }
    return -1;
}

class SplashWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
        picture_ = dir_.sub("nativesplash.png");
        ASSERT_TRUE(writePng(picture_, patternPicture(300, 200)));
    }
    RunResult probe(std::vector<std::string> args) {
        args.insert(args.begin(), buildDir() + "/bin/splash-probe");
        RunResult r = runProgram(args, {"DISPLAY=" + server_.display()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        return r;
    }
    std::string snapPath(const std::string& name) const { return dir_.sub(name + ".ppm"); }
    Snapshot snap(const std::string& name) const { return readSnapshot(snapPath(name)); }

    XvfbServer server_;
    TempDir dir_;
    std::string picture_;
};

TEST_F(SplashWindowTest, DrawsPictureMarginFrameAndDeterminateBar) {
    const RunResult r = probe({"margin", "10", "init", "configure", picture_, "map", "redraw", "snap", snapPath("hidden"),
                               "progress", "50", "snap", snapPath("half"), "save", dir_.sub("half.png"), "progress", "0", "snap", snapPath("zero"),
                               "progress", "150", "snap", snapPath("full"), "progress", "-500", "snap",
                               snapPath("clamped")});
    EXPECT_EQ(r.out, "[Splash] init()\n"
                     "[Splash] Connecting to display " + server_.display() + "\n"
                     "[Splash] Initialising X connection...\n"
                     "[Splash] configureSplash with URL " + picture_ + "\n"
                     "[HttpDownloader] RGB Image found\n"
                     "[Splash] Got image of size: 300 x 200\n"
                     "probe done\n");

    const Snapshot hidden = snap("hidden");
    ASSERT_TRUE(hidden.mapped);
    EXPECT_EQ(hidden.width, 320);
    EXPECT_EQ(hidden.height, 220);
    expectPictureArea(hidden, 10, 300, 200, false);

    struct Step {
        const char* snap;
        int percent;  // what the bar must show
    };
    for (const Step& step : {Step{"half", 50}, Step{"zero", 0}, Step{"full", 100}, Step{"clamped", 0}}) {
        SCOPED_TRACE(step.snap);
        const Snapshot s = snap(step.snap);
        ASSERT_TRUE(s.mapped);
        EXPECT_EQ(s.width, 320);
        ASSERT_EQ(s.height, 238);
        expectPictureArea(s, 10, 300, 200, true);
        expectDeterminateBar(s, 220, step.percent);
    }
    // At 50 per cent the fill shows up to x = 159 and the track from 160.
    const Snapshot half = snap("half");
    EXPECT_EQ(half.at(159, 220), bitmapPixel(progress_lightblue, kFillWidth, 0, 0));
    EXPECT_EQ(half.at(160, 220), 0xDADADAu);

    // The screenshot helper saves exactly what the window shows.
    png_image saved{};
    saved.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&saved, dir_.sub("half.png").c_str()), 0) << saved.message;
    saved.format = PNG_FORMAT_RGB;
    std::string pixels(PNG_IMAGE_SIZE(saved), '\0');
    ASSERT_NE(png_image_finish_read(&saved, nullptr, pixels.data(), 0, nullptr), 0) << saved.message;
    EXPECT_EQ(static_cast<int>(saved.width), half.width);
    EXPECT_EQ(static_cast<int>(saved.height), half.height);
    EXPECT_TRUE(pixels == half.rgb);
}

TEST_F(SplashWindowTest, AnimatedBarMovesOnePixelPerRedraw) {
    std::vector<std::string> args = {"margin", "10", "init", "configure", picture_, "map",
                                     "progress", "-1", "snap", snapPath("p1"), "redraw", "snap", snapPath("p2"),
                                     // unchanged value: no redraw, so the phase stays
                                     "progress", "-1", "snap", snapPath("p2again"), "redraw", "snap", snapPath("p3")};
    for (int i = 0; i < 7; ++i) args.push_back("redraw");
    for (const char* name : {"p10", "p0", "p1b"}) {
        args.insert(args.end(), {"snap", snapPath(name), "redraw"});
    }
    probe(args);

    struct Frame {
        const char* snap;
        int phase;
    };
    for (const Frame& f : {Frame{"p1", 1}, Frame{"p2", 2}, Frame{"p2again", 2}, Frame{"p3", 3}, Frame{"p10", 10},
                           Frame{"p0", 0}, Frame{"p1b", 1}}) {
        SCOPED_TRACE(f.snap);
        const Snapshot s = snap(f.snap);
        ASSERT_TRUE(s.mapped);
        ASSERT_EQ(s.height, 238);  // the first -1 grew the window
        expectPictureArea(s, 10, 300, 200, true);
        expectAnimatedBar(s, 220, f.phase);
    }
}

TEST_F(SplashWindowTest, ThreadsStartOnceAndStopAtCleanup) {
    const RunResult r = probe({"margin", "10", "init", "configure", picture_, "threads", "show", "threads", "show",
                               "threads", "hide", "state", "show", "state", "progress", "-1", "snap",
                               snapPath("running1"), "sleep", "100", "snap", snapPath("running2"), "cleanup",
                               "threads", "state", "progress", "30", "snap", snapPath("after")});
    int before = 0, first = 0, second = 0, after = 0;
    const size_t at = r.out.find("threads ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(sscanf(r.out.c_str() + at, "threads %d\n%*[^\n]\n%*[^\n]\nthreads %d\n%*[^\n]\nthreads %d", &before,
                     &first, &second),
              3)
        << r.out;
    ASSERT_NE(sscanf(r.out.c_str() + r.out.rfind("threads "), "threads %d", &after), 0);
    // Sanitizer runtimes may add a helper thread of their own on the first
    // thread start, hence "at least" before and the counts relative to first.
    EXPECT_GE(first, before + 2);  // the event thread and the refresh thread
    EXPECT_EQ(second, first);      // a second showSplash starts nothing
    EXPECT_EQ(after, first - 2);   // cleanup joined both

    const std::string shows = "[Splash] showSplash()\n[Splash] Creating splash thread\n";
    EXPECT_NE(r.out.find(shows), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Creating splash thread"), r.out.rfind("Creating splash thread")) << r.out;
    EXPECT_NE(r.out.find("[Splash] hideSplash()\nstate 320x220 unmapped\n[Splash] showSplash()\nstate 320x220 "
                         "viewable\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("state 320x238 viewable\n"), std::string::npos) << r.out;

    // With both threads drawing, every read-back shows one whole frame.
    for (const char* name : {"running1", "running2"}) {
        SCOPED_TRACE(name);
        const Snapshot s = snap(name);
        ASSERT_TRUE(s.mapped);
        expectPictureArea(s, 10, 300, 200, true);
        EXPECT_NE(animatedPhase(s, 220), -1);
    }
    // After cleanup the lock still works: the main thread can still draw.
    const Snapshot last = snap("after");
    ASSERT_TRUE(last.mapped);
    expectPictureArea(last, 10, 300, 200, true);
    expectDeterminateBar(last, 220, 30);
}

TEST_F(SplashWindowTest, ARunThatEndsWhileTheThreadsRunIsNotHeldByThem) {
    // The event thread sleeps in XNextEvent until cleanup wakes it: nothing
    // the process does on its way out may wait for it.
    const RunResult r = runProgram({"/usr/bin/timeout", "30", buildDir() + "/bin/splash-probe", "init", "configure",
                                    picture_, "show", "progress", "-1", "sleep", "50", "exit", "7"},
                                   {"DISPLAY=" + server_.display()});
    EXPECT_EQ(r.exitCode, 7) << r.out << r.err;  // timeout's own is 124
    EXPECT_NE(r.out.find("[Splash] Creating splash thread\n"), std::string::npos) << r.out;
}

TEST_F(SplashWindowTest, MissingPictureLeavesMarginFrameAndBar) {
    const std::string bad = dir_.sub("broken.png");
    writeFile(bad, "not a png at all");
    const RunResult r = probe({"margin", "10", "init", "configure", bad, "map", "progress", "100", "snap",
                               snapPath("nopicture"), "configure", picture_, "snap", snapPath("recovered")});
    EXPECT_NE(r.out.find("[HttpDownloader] Failed to load PNG: " + bad + "\n[Splash] Got image of size: 100 x 100\n"),
              std::string::npos)
        << r.out;

    const Snapshot empty = snap("nopicture");
    ASSERT_TRUE(empty.mapped);
    EXPECT_EQ(empty.width, 120);
    ASSERT_EQ(empty.height, 138);
    expectPictureArea(empty, 10, 100, 100, true, false);
    expectDeterminateBar(empty, 120, 100);

    // A later good picture is sized and drawn, with the bar hidden again.
    const Snapshot good = snap("recovered");
    ASSERT_TRUE(good.mapped);
    EXPECT_EQ(good.width, 320);
    ASSERT_EQ(good.height, 220);
    expectPictureArea(good, 10, 300, 200, false);
}

TEST_F(SplashWindowTest, NegativeMarginCountsAsNone) {
    probe({"margin", "-5", "init", "configure", picture_, "map", "redraw", "snap", snapPath("tight")});
    const Snapshot s = snap("tight");
    ASSERT_TRUE(s.mapped);
    EXPECT_EQ(s.width, 300);
    ASSERT_EQ(s.height, 200);
    expectPictureArea(s, 0, 300, 200, false);
}

std::string unusedDisplay() {
    for (int n = 4000 + getpid() % 1000;; ++n) {
        struct stat st{};
        if (stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) != 0) return ":" + std::to_string(n);
    }
}

TEST(SplashWithoutDisplay, EveryCallOnlyPrintsAndTheRunGoesOn) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> first;  // probe commands before init
        std::string shown;               // the display name in the messages
    };
    const std::string nowhere = unusedDisplay();
    const Case cases[] = {
        {"unset", {}, {"nodisplay"}, "(null)"},
        {"no_server", {"DISPLAY=" + nowhere}, {}, nowhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {buildDir() + "/bin/splash-probe"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        args.insert(args.end(), {"init", "margin", "10", "configure", "/no/such/picture.png", "show", "progress", "-1",
                                 "progress", "50", "redraw", "hide", "cleanup"});
        const RunResult r = runProgram(args, c.env);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "[Splash] init()\n"
                         "[Splash] Connecting to display " + c.shown + "\n"
                         "[Splash] configureSplash with URL /no/such/picture.png\n"
                         "[Splash] showSplash()\n"
                         "[Splash] hideSplash()\n"
                         "probe done\n");
        EXPECT_EQ(r.err, "[Splash] Can't open display " + c.shown + "\n");
    }
}

}  // namespace
