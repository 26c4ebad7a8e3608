// Looking for a usable Java runtime on the machine.
#pragma once

#include "java/jrestep.h"

// Online path up to the copy. Returns true when a compatible system runtime was copied
// into a fresh temp folder (tempFolder filled, kPathMax bytes; runtimeVersion set to
// "00000000000", at least 51 bytes); false when the download must be taken.
bool copyCompatibleSystemJre(const JreStepInputs& in, char* tempFolder, char* runtimeVersion);
