// The launch file of an installed version folder, the LSO file of a private
// runtime, and the Java command line built from them. Pure data: nothing here
// logs, touches the disk beyond the streams it is given, or ends the run.
//
// Launch file ("RavelkitLaunch"), fields in order, each a text field (up to
// 1,023 bytes), a number field (atol of up to 39 characters) or a flag (a
// number equal to 1); a shortened file reads as empty texts and zeros:
//    1 version            6 URL required (flag)   10 extra args count + texts
//    2 main class         7 jvmMem (MB)           11 compatibility class (v3+)
//    3 class on update    8 jvmStack (MB)         12 post-install, pre-uninstall (v4+)
//    4 app name           9 class path count      13 app JVM option count + texts (v5+)
//    5 OS icns              + entries             14 must fork (flag, v6+)
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// The argument table has 500 slots, one of which always stays empty as the
// terminator; the class path buffer holds 50,000 bytes, its NUL included.
inline constexpr int kLaunchArgSlots = 500;
inline constexpr int kLaunchArgsMax = kLaunchArgSlots - 1;
inline constexpr size_t kClassPathCapacity = 50000;

struct LaunchFile {
    long version = 0;
    std::string mainClass;
    std::string classOnUpdate;
    std::string appName;
    std::string osIcns;
    bool urlRequired = false;
    long jvmMem = 0;    // > 0 adds -Xmx<n>m
    long jvmStack = 0;  // > 0 adds -Xms<n>m
    std::vector<std::string> classPath;  // relative to the launched version folder
    std::vector<std::string> extraArgs;
    bool hasCompatibilityClass = false;  // version 3 and later
    std::string compatibilityClass;
    std::string postInstallClass;
    std::string preUninstallClass;
    std::vector<std::string> appJvmOptions;  // read past; never on the command line
    bool mustFork = false;
};

// Reads the fields the version allows into out. false, with the reason in
// error, when a count announces more entries than the command line can ever
// hold (class path entries beyond what 50,000 bytes can join, extra arguments
// beyond 499), so that a corrupt count is never read entry by entry.
bool readLaunchFile(FILE* stream, LaunchFile& out, std::string& error);

// Reads "LSO Count" and that many "LSO Entry" texts. count is the number as
// read (it goes into the properties even when negative); entries holds the
// texts. false, with the reason in error, for a count beyond 499.
bool readLsoFile(FILE* stream, long& count, std::vector<std::string>& entries, std::string& error);

// The class path: each entry as appFolder + "/" + entry (no doubled "/"),
// joined by ":". false, with the reason in error, when it would not fit in
// kClassPathCapacity bytes.
bool buildClassPath(const std::string& appFolder, const std::vector<std::string>& entries,
                    std::string& out, std::string& error);

// What a launch adds to the launch file to make a command line.
struct LaunchInputs {
    std::string executable;               // slot 0
    std::string classPath;                // from buildClassPath
    int launchClass = 0;                  // 0 normal launch, 1 compatibility test
    std::vector<std::string> lsoEntries;  // only used for launch class 0
    std::vector<std::string> userArgs;
};

struct LaunchCommand {
    std::vector<std::string> args;
    // Index of the launch properties path in args (left empty by the builder,
    // since the file is named only when it is written); -1 when the vector
    // ended before it.
    long propertiesSlot = -1;
};

// The command line, in this order: executable, -Xmx<jvmMem>m (jvmMem > 0),
// -Xms<jvmStack>m (jvmStack > 0), -cp, class path, the LSO entries (launch
// class 0), the main class (launch class 1: the compatibility class), the
// properties path, the extra arguments, the user arguments. A compatibility
// test with a launch file older than version 3 has no class to run: the
// vector ends after the LSO entries. false, with the reason in error, when
// more than kLaunchArgsMax entries would result.
bool buildLaunchCommand(const LaunchFile& file, const LaunchInputs& in, LaunchCommand& out,
                        std::string& error);
