// Buffer sizes shared by the whole launcher.
#pragma once

#include <cstddef>

// Every path and command buffer of a run holds this many bytes, terminating
// NUL included. Paths that do not fit are refused, never cut.
inline constexpr size_t kPathMax = 5000;
