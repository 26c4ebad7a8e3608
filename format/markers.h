// The two byte markers that locate the Tail and Params blocks in the
// launcher's own file.
#pragma once

#include "format/constants.h"

// A new kTailMarkerLength-byte heap block (caller owns it) holding the tail marker.
unsigned char* allocAndInitMarker();
// Fills the kParamsMarkerLength-byte params marker into out.
void initParamsMarker(unsigned char out[kParamsMarkerLength]);
