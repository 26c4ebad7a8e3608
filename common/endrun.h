// The one way a run ends.
#pragma once

// Flushes standard output and standard error and ends the process with the
// code. Every exit of the launcher goes through here so that exits are easy
// to find. Never returns.
[[noreturn]] void endRun(int code);
