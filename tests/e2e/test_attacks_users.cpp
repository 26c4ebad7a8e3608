// Another local user works against a user's own install, the install lock,
// and the search for an elevation tool.
#include <gtest/gtest.h>

#include "tests/e2e/installfixture.h"
#include "tests/e2e/sandbox.h"
