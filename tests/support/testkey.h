// The RSA-4096 signing key of a test program.
#pragma once

#include "archive/crypt.h"

namespace ravel::test {

// Generating a 4096-bit key takes seconds (minutes under sanitizers), and
// every test case runs in a process of its own, so the first process to need
// one stores it next to the test program for the others. A stale or broken
// file is simply replaced. Caller frees the key (freeRsaKey).
Rsa_key* loadOrMakeTestKey();

}  // namespace ravel::test
