/*
 * Ends the run: finishes its folders, flushes standard output and standard error, then exits with
 * the code.
 */
#include "launcher/endrun.h"

#include <cstdio>
#include <cstdlib>

#include "common/runend.h"

[[noreturn]] void endRun(int code) {
    finishRunFolders(code);
    fflush(stdout);
    fflush(stderr);
    exit(code);
}
