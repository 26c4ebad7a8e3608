/*
 * Reads a launch file and a launch-options (LSO) file from a stream into typed fields, joins a
 * class path, and assembles the argument vector for java. readLaunchFile reads fixed fields in
 * order, then further fields gated by the file's version number. Counts are checked against what
 * the command line can hold before any of their texts are read. buildLaunchCommand combines the
 * parsed file with the caller's inputs and leaves an empty argument at propertiesSlot for the
 * caller to fill.
 */
#include "java/launchcommand.h"

#include <cstdlib>
#include <string>

#include "format/streamutils.h"

namespace {

// readString's buffer is freed here. A nullptr from it becomes an empty string.
std::string readText(FILE* stream, const char* label) {
    char* text = readString(stream, label);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

// count texts; a count that is not positive reads none.
void readTexts(FILE* stream, long count, const char* label, std::vector<std::string>& out) {
    for (long i = 0; i < count; ++i) out.push_back(readText(stream, label));
}

// Each joined class path entry takes at least two bytes (its "/" and a ":" or
// the NUL), so a count above half the buffer can never fit.
constexpr long kClassPathEntriesMax = static_cast<long>(kClassPathCapacity / 2);

// When the count exceeds limit, this fails and sets error without reading any texts. A zero or
// negative count passes and reads nothing.
bool readCountedTexts(FILE* stream, const char* countLabel, const char* label, long limit,
                      std::vector<std::string>& out, std::string& error) {
    const long count = readInt(stream, countLabel);
    if (count > limit) {
        error = std::string(countLabel) + " " + std::to_string(count) + " is more than the " +
                std::to_string(limit) + " the command line can hold";
        return false;
    }
    readTexts(stream, count, label, out);
    return true;
}

// Each version adds its fields after the earlier ones. A version 3 file, for example, ends after
// the compatibility class.
void readOptionalFields(FILE* stream, LaunchFile& out) {
    if (out.version >= 3) {
        out.hasCompatibilityClass = true;
        out.compatibilityClass = readText(stream, "Main Class JRECompatibility");
    }
    if (out.version >= 4) {
        out.postInstallClass = readText(stream, "Main Class PostInstall");
        out.preUninstallClass = readText(stream, "Main Class PreUninstall");
    }
    if (out.version >= 5) {
        // Never used, only read past: stop at the end of the file rather than
        // read a corrupt count's worth of empty texts.
        const long count = readInt(stream, "App JVM Option Count");
        for (long i = 0; i < count && !feof(stream); ++i) {
            out.appJvmOptions.push_back(readText(stream, "App JVM Option Entry"));
        }
    }
    if (out.version >= 6) out.mustFork = readBoolean(stream, "Must Fork");
}

}  // namespace

bool readLaunchFile(FILE* stream, LaunchFile& out, std::string& error) {
    // Resetting first means fields that a lower version lacks keep LaunchFile's defaults, not the
    // contents of an earlier read.
    out = LaunchFile{};
    out.version = readInt(stream, "LaunchFile VER");
    out.mainClass = readText(stream, "Class");
    out.classOnUpdate = readText(stream, "Class OnUpdate");
    out.appName = readText(stream, "App Name");
    out.osIcns = readText(stream, "OS ICNS");
    out.urlRequired = readBoolean(stream, "URL Required");
    out.jvmMem = readInt(stream, "jvmMem (old)");
    out.jvmStack = readInt(stream, "jvmStack (old)");
    // On failure, out keeps whatever was read up to the failing count.
    if (!readCountedTexts(stream, "Classpath Count", "Classpath Entry", kClassPathEntriesMax,
                          out.classPath, error) ||
        !readCountedTexts(stream, "Extra Args Count", "Extra Args Entry", kLaunchArgsMax,
                          out.extraArgs, error)) {
        return false;
    }
    readOptionalFields(stream, out);
    return true;
}

bool readLsoFile(FILE* stream, long& count, std::vector<std::string>& entries, std::string& error) {
    entries.clear();
    count = readInt(stream, "LSO Count");
    if (count > kLaunchArgsMax) {
        error = "LSO Count " + std::to_string(count) + " is more than the " +
                std::to_string(kLaunchArgsMax) + " the command line can hold";
        return false;
    }
    readTexts(stream, count, "LSO Entry", entries);
    return true;
}

bool buildClassPath(const std::string& appFolder, const std::vector<std::string>& entries,
                    std::string& out, std::string& error) {
    // "/app" with ["a.jar","b.jar"] gives "/app/a.jar:/app/b.jar". "/app/" gives the same, with no
    // doubled slash.
    const bool endsInSlash = !appFolder.empty() && appFolder.back() == '/';
    out.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ':';
        out += appFolder;
        if (!endsInSlash) out += '/';
        out += entries[i];
        // The +1 counts the terminating NUL, so the joined text plus its NUL must fit in
        // kClassPathCapacity bytes. On overflow, out is emptied.
        if (out.size() + 1 > kClassPathCapacity) {
            error = std::to_string(entries.size()) + " entries make more than the " +
                    std::to_string(kClassPathCapacity - 1) + " bytes it can hold";
            out.clear();
            return false;
        }
    }
    return true;
}

bool buildLaunchCommand(const LaunchFile& file, const LaunchInputs& in, LaunchCommand& out,
                        std::string& error) {
    std::vector<std::string>& a = out.args;
    a.clear();
    out.propertiesSlot = -1;
    a.push_back(in.executable);
    // jvmMem 512 gives "-Xmx512m". A zero or negative value adds nothing. jvmStack likewise yields
    // an -Xms option.
    if (file.jvmMem > 0) a.push_back("-Xmx" + std::to_string(file.jvmMem) + "m");
    if (file.jvmStack > 0) a.push_back("-Xms" + std::to_string(file.jvmStack) + "m");
    a.push_back("-cp");
    a.push_back(in.classPath);
    // Only launchClass 0 puts the LSO entries before the class name.
    if (in.launchClass == 0) a.insert(a.end(), in.lsoEntries.begin(), in.lsoEntries.end());
    // The compatibility test of a launch file without a compatibility class
    // has nothing to run: its empty main-class slot ends the vector, and java
    // then fails, which reads as "incompatible".
    const bool ended = in.launchClass == 1 && !file.hasCompatibilityClass;
    if (!ended) {
        a.push_back(in.launchClass == 1 ? file.compatibilityClass : file.mainClass);
        // This is the index of the empty argument right after the class. For example, with no
        // memory options and no LSO entries the vector is executable, -cp, path, class, so the
        // slot is 4.
        out.propertiesSlot = static_cast<long>(a.size());
        a.emplace_back();
        a.insert(a.end(), file.extraArgs.begin(), file.extraArgs.end());
        a.insert(a.end(), in.userArgs.begin(), in.userArgs.end());
    }
    // The whole vector, executable included, is counted. On failure, args is cleared and the slot
    // goes back to -1.
    if (a.size() > static_cast<size_t>(kLaunchArgsMax)) {
        error = std::to_string(a.size()) + " arguments, more than the " + std::to_string(kLaunchArgsMax) +
                " it can hold";
        a.clear();
        out.propertiesSlot = -1;
        return false;
    }
    return true;
}
