// The launch file and LSO readers on any bytes, each from the start of the
// input, and what a launch builds from an accepted launch file: the class
// path and the command line of both launch classes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/handles.h"
#include "java/launchcommand.h"
#include "tests/fuzz/fuzzsupport.h"

namespace {

void buildFrom(const LaunchFile& file, const std::vector<std::string>& lsoEntries) {
    std::string error;
    LaunchInputs in;
    in.executable = "/opt/app/runtime/bin/App";
    if (!buildClassPath("/opt/app/1.0-complete", file.classPath, in.classPath, error)) return;
    if (in.classPath.size() >= kClassPathCapacity) abort();  // the refusal is the only road for that
    in.lsoEntries = lsoEntries;
    in.userArgs = {"--user"};
    for (int launchClass : {0, 1}) {
        in.launchClass = launchClass;
        LaunchCommand command;
        if (!buildLaunchCommand(file, in, command, error)) continue;
        if (command.args.size() > static_cast<size_t>(kLaunchArgsMax)) abort();
        if (command.propertiesSlot >= static_cast<long>(command.args.size())) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ravel::fuzz::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;  // fmemopen refuses an empty buffer
    std::vector<std::string> lsoEntries;
    {
        FilePtr stream(fmemopen(const_cast<uint8_t*>(data), size, "rb"));
        if (!stream) abort();
        long count = 0;
        std::string error;
        if (readLsoFile(stream.get(), count, lsoEntries, error)) {
            if (count > kLaunchArgsMax || lsoEntries.size() > static_cast<size_t>(kLaunchArgsMax)) abort();
        }
    }
    FilePtr stream(fmemopen(const_cast<uint8_t*>(data), size, "rb"));
    if (!stream) abort();
    LaunchFile file;
    std::string error;
    if (readLaunchFile(stream.get(), file, error)) buildFrom(file, lsoEntries);
    return 0;
}
