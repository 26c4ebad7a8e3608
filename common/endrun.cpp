#include "common/endrun.h"

#include <cstdio>
#include <cstdlib>

[[noreturn]] void endRun(int code) {
    fflush(stdout);
    fflush(stderr);
    exit(code);
}
