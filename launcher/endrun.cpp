#include "launcher/endrun.h"

#include <cstdio>
#include <cstdlib>

#include "common/runend.h"

[[noreturn]] void endRun(int code) {
    finishRunFolders(code);
    fflush(stdout);
    fflush(stderr);
#ifdef RAVEL_FUZZ_BUILD
    throw RunEnded{code};
#else
    exit(code);
#endif
}
