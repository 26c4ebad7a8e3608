// The check shared by the tests whose launcher run ends by launching the
// installed updater once.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/sandbox.h"
#include "tests/java/javafixture.h"
#include "tests/support/testsupport.h"

namespace ravel::test {

struct LaunchedOnce {
    std::string log;             // the run's standard output without the line prefixes
    ProbeReport probe;           // the report of the probe the updater ran
    std::string propertiesFile;  // the name of the one properties file in the updater's folder
};

// Checks that the launcher run r ended with 0 and launched the updater in
// folder G once: the probe finished and one properties file is there. Its
// failures are fatal: call it through ASSERT_NO_FATAL_FAILURE.
inline void checkLaunchedOnce(const RunResult& r, const std::string& G, LaunchedOnce& out) {
    out.log = stripPrefixes(r.out);
    ASSERT_EQ(r.exitCode, 0) << out.log << r.err;

    out.probe = waitForProbe(G);
    ASSERT_TRUE(out.probe.done) << out.log;
    const auto files = propertiesFiles(G);
    ASSERT_EQ(files.size(), 1u);
    out.propertiesFile = files[0];
}

}  // namespace ravel::test
