// The one way a run ends.
#pragma once

// Finishes the run's folders (finishRunFolders), flushes standard output and
// standard error and ends the process with the code. Only the driver ends a
// run; everything below it returns what happened. Never returns.
[[noreturn]] void endRun(int code);
