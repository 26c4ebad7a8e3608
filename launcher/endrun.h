// The one way a run ends.
#pragma once

#include <utility>

#include "common/result.h"

// Finishes the run's folders (finishRunFolders), flushes standard output and
// standard error and ends the process with the code. Only the driver ends a
// run; everything below it returns what happened. Never returns.
[[noreturn]] void endRun(int code);

// The driver's way of taking a step's outcome: the run ends with the
// failure's exit code where the step failed, and goes on otherwise.
inline void endRunIfFailed(const Status& step) {
    if (!step) endRun(step.failure().exitCode);
}
template <typename T>
T valueOrEndRun(Result<T> step) {
    if (!step) endRun(step.failure().exitCode);
    return std::move(step).value();
}
