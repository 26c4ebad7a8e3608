// The one way a run ends.
#pragma once

// Finishes the run's folders (finishRunFolders), flushes standard output and
// standard error and ends the process with the code. Only the driver ends a
// run; everything below it returns what happened. Never returns.
[[noreturn]] void endRun(int code);

#ifdef RAVEL_FUZZ_BUILD
// Fuzz builds only (RAVEL_FUZZ): endRun throws this after its clean-up
// instead of ending the process, so that one fuzz process survives the
// inputs that end a run. No other build has it.
struct RunEnded {
    int code;
};
#endif
