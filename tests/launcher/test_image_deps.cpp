// The launcher image must start on a desktop that has none of our build
// dependencies: its direct shared-library needs are checked by name.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/testsupport.h"

using ravel::test::buildDir;
using ravel::test::runProgram;

namespace {

// The NEEDED entries of an ELF file, as readelf -d prints them.
std::set<std::string> neededLibraries(const std::string& path) {
    const auto r = runProgram({"/usr/bin/readelf", "-d", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> needed;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        const size_t open = line.find('[');
        const size_t close = line.find(']', open);
        if (open != std::string::npos && close != std::string::npos)
            needed.insert(line.substr(open + 1, close - open - 1));
    }
    return needed;
}

}  // namespace

TEST(LauncherImage, NeedsOnlyDesktopLibraries) {
#ifdef RAVEL_SANITIZED_BUILD
    GTEST_SKIP() << "sanitizer builds link the shared C++ and sanitizer runtimes";
#endif
    // libc, libm, X11, libpng, zlib and libcurl are on every desktop we
    // support. ld-linux is glibc's own loader: the static C++ runtime and
    // unwinder call __tls_get_addr and _dl_find_object, which live there, and
    // every dynamically linked program loads it anyway.
    const std::set<std::string> allowed = {"libc.so.6",      "libm.so.6",    "libX11.so.6",
                                           "libpng16.so.16", "libz.so.1",    "libcurl.so.4",
                                           "ld-linux-x86-64.so.2"};
    const std::set<std::string> needed = neededLibraries(buildDir() + "/bin/ravelkit-launcher");
    ASSERT_TRUE(needed.count("libc.so.6")) << "readelf found no NEEDED entries";
    for (const std::string& lib : needed) EXPECT_TRUE(allowed.count(lib)) << "the launcher needs " << lib;
    // libcurl and the thirty libraries it needs in turn would be loaded and
    // initialised by every start; the downloader opens it when it runs.
    EXPECT_FALSE(needed.count("libcurl.so.4")) << "libcurl is loaded at start";
}
