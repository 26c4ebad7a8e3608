// Entry of the launcher.
#pragma once

// Sets the prepare-only flag from the last argument (kPrepareOnlyArgument,
// java/elevation.h) and runs the wrapper tail. Never returns.
[[noreturn]] void run(int argc, char** argv);
