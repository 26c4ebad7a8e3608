// The two byte markers that locate the Tail and Params blocks in the
// launcher's own file.
#pragma once

#include "format/constants.h"

// A new 128-byte heap block (caller owns it) holding the tail marker.
unsigned char* allocAndInitMarker();
// Fills the 64-byte params marker into out.
void initParamsMarker(unsigned char out[kParamsMarkerLength]);
