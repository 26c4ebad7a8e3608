// Shows the splash window for people to look at: the picture with its
// margin, a few seconds of the animated bar, then the bar filling up.
//
//   splash-demo PNG [--margin N] [--save FILE]
//
// --save writes what the window shows (at 60 per cent) to FILE as a PNG.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "splash/splash.h"

namespace {

struct Options {
    const char* picture = nullptr;
    int margin = 10;
    const char* save = nullptr;
};

bool parseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (strcmp(argv[i], "--margin") == 0 && hasValue) {
            options->margin = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--save") == 0 && hasValue) {
            options->save = argv[++i];
        } else if (argv[i][0] != '-' && options->picture == nullptr) {
            options->picture = argv[i];
        } else {
            return false;
        }
    }
    return options->picture != nullptr;
}

// The determinate bar fills in about three seconds.
bool fillBar(const char* save) {
    bool saved = save == nullptr;
    for (int percent = 0; percent <= 100; ++percent) {
        setProgress(percent);
        if (percent == 60 && save != nullptr) saved = saveSplashSnapshot(save) == 0;
        millisleep(30);
    }
    return saved;
}

// The demo itself; its exit code.
int showDemo(const Options& options) {
    init();
    if (getDisplay() == nullptr) return 1;
    setSplashBuffer(options.margin);
    configureSplash(options.picture);
    showSplash();
    setProgress(-1);
    millisleep(2500);
    const bool saved = fillBar(options.save);
    millisleep(800);
    cleanup();
    if (!saved) fprintf(stderr, "splash-demo: could not save %s\n", options.save);
    return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, &options)) {
        fprintf(stderr, "usage: splash-demo PNG [--margin N] [--save FILE]\n");
        return 2;
    }
    return showDemo(options);
}
