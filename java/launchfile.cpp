#include "java/launchfile.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/fileops.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/utils.h"
#include "java/launchcommand.h"
#include "common/spawner.h"
#include "install/locations.h"
#include "format/streamutils.h"

namespace {

constexpr int kPropertiesFileRetries = 5;
constexpr int kLsoFileRetries = 5;
constexpr long kRetryPauseMs = 500;

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

const UpdateUrl kEmptyUpdateUrl{};

// What one call works with; nothing outlives the call.
struct Launch {
    const char* masterFolder = nullptr;
    const char* props = nullptr;
    const UpdateUrl* updateUrl = &kEmptyUpdateUrl;
    const char* runtime = nullptr;
    const char* launcherPath = nullptr;
    int launchClass = 0;
    std::vector<std::string> userArgs;

    char appFolder[kPathMax] = {};
    FilePtr launchStream;
    LaunchFile file;
    MallocPtr<char> runtimeFolder;  // class 0: newest runtime version folder name
    char lsoPath[kPathMax] = {};
    // This launch's copy of the properties buffer, propertiesSize bytes. From
    // calloc: its zero bytes are the kernel's fresh pages, touched only as
    // far as properties are written.
    MallocPtr<char> properties;
    size_t propertiesSize = 0;
    LaunchInputs inputs;
    LaunchCommand command;
    char propertiesPath[kPathMax] = {};
    bool binaryReady = true;  // class 0: bin/<App Name> is a complete copy
};

Failure refuse(const char* what, const std::string& reason) {
    logError("[Extractor] Refusing to launch: %s: %s\n", what, reason.c_str());
    return Failure{1};
}

Status openLaunchFile(Launch& l) {
    char path[kPathMax];
    if (setPath(path, l.appFolder, "RavelkitLaunch") == nullptr) return Failure{1};
    l.launchStream.reset(fopen(path, "rb"));
    if (!l.launchStream) {
        logError("Unable to open launch file %s\n", path);
        return Failure{1};
    }
    std::string error;
    if (!readLaunchFile(l.launchStream.get(), l.file, error)) return refuse(path, error);
    return {};
}

// The App Name becomes a file name inside the runtime's bin folder: anything
// that could lead out of it is refused.
bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Size of a regular file; the copy's own name is never followed, the
// runtime's java (only ever read) may be a link.
off_t fileSize(const char* path, bool follow) {
    struct stat st {};
    const int got = follow ? stat(path, &st) : statNoFollow(path, &st);
    return got == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// Copies java to a fresh name beside executable, in full, and renames it
// into place. Anything short of a complete copy is logged and removed, never
// renamed: a launch must not start half a program. False on failure.
bool copyAppBinary(const char* java, const char* executable) {
    char partial[kPathMax];
    if (!freshSiblingName(partial, executable)) {
        logError("[Extractor] Path too long for a copy of %s\n", executable);
        return false;
    }
    const off_t expected = fileSize(java, true);
    copyFile(java, partial);
    const off_t copied = fileSize(partial, false);
    if (expected < 0 || copied != expected) {
        logError("[Extractor] Copy of %s to %s failed (%lld of %lld bytes)\n", java, partial,
                 static_cast<long long>(copied), static_cast<long long>(expected));
        removeFileSafely(partial);
        return false;
    }
    if (chmodNoFollow(partial, 0777) != 0) logError("Error setting app binary executable!\n");
    if (renameSafely(partial, executable) != 0) {
        logError("[Extractor] Could not rename %s to %s: %s\n", partial, executable, strerror(errno));
        removeFileSafely(partial);
        return false;
    }
    return true;
}

// bin/java under the application's name, copied once; an existing one is
// used as it is. Only complete copies are ever renamed to that name, so what
// exists there is never a truncated copy. False when no copy could be made.
Result<bool> provideAppBinary(const char* runtimeBin, const char* executable) {
    if (doesFileExist(executable)) return true;
    char java[kPathMax];
    if (setPath(java, runtimeBin, "java") == nullptr) return Failure{1};
    return copyAppBinary(java, executable);
}

// bin/<App Name> of the runtime, provided, as the executable.
Status provideExecutable(Launch& l) {
    if (!isPlainFileName(l.file.appName)) return refuse("App Name", "'" + l.file.appName + "' is not a file name");
    char bin[kPathMax];
    char executable[kPathMax];
    if (setPath(bin, l.masterFolder, l.runtimeFolder.get(), "bin") == nullptr ||
        setPath(executable, bin, l.file.appName.c_str()) == nullptr) {
        return Failure{1};
    }
    const Result<bool> ready = provideAppBinary(bin, executable);
    if (!ready) return ready.status();
    l.binaryReady = ready.value();
    l.inputs.executable = executable;
    return {};
}

Status choosePrivateRuntime(Launch& l) {
    l.runtimeFolder.reset(pickAndAllocLatestFromMaster(l.masterFolder, l.runtime));
    if (!l.runtimeFolder) {
        logError("No private JRE available!\n");
        return Failure{1};
    }
    logMessage("[Extractor] Using private JRE %s\n", l.runtimeFolder.get());
    if (Status provided = provideExecutable(l); !provided) return provided;
    const std::string lsoName = "JRE-LastSuccessfulOptions-" + std::string(l.runtimeFolder.get());
    if (setPath(l.lsoPath, l.masterFolder, "QVApps", lsoName.c_str()) == nullptr) return Failure{1};
    logMessage("[Extractor] JRE LSO file is %s\n", l.lsoPath);
    return {};
}

Status chooseExecutable(Launch& l) {
    if (l.launchClass == 0) return choosePrivateRuntime(l);
    l.inputs.executable = l.runtime;
    logMessage("[Extractor] Checking for existing system JRE %s\n", l.runtime);
    return {};
}

Status buildClassPathArgument(Launch& l) {
    logMessage("[Extractor] Building classpath\n");
    std::string error;
    if (!buildClassPath(l.appFolder, l.file.classPath, l.inputs.classPath, error)) return refuse("class path", error);
    return {};
}

void addLaunchProperty(Launch& l, bool dynamic, const char* name, const char* value) {
    char* buffer = l.properties.get();
    const size_t capacity = l.propertiesSize;
    const bool added = dynamic ? addDynamicProperty(buffer, name, value, capacity)
                               : addStaticProperty(buffer, name, value, capacity);
    if (!added) logError("[Extractor] Launch properties are full: %s not added\n", name);
}

// A copy of the run's buffer with room for this launch's properties; the
// run's own buffer stays as it is for any later launch.
Status createLaunchProperties(Launch& l) {
    logMessage("[Extractor] Creating launch properties\n");
    const size_t length = l.props != nullptr ? propsLen(l.props) : 0;
    l.propertiesSize = length + kLaunchPropsExtra;
    l.properties.reset(static_cast<char*>(calloc(l.propertiesSize, 1)));
    if (!l.properties) {
        logError("[Extractor] Out of memory for the launch properties\n");
        return Failure{1};
    }
    if (length > 0) memcpy(l.properties.get(), l.props, length);
    const UpdateUrl& url = *l.updateUrl;
    addLaunchProperty(l, false, "update_url", url.fromParams ? kDynamicUpdateUrlMark : url.text.c_str());
    if (url.fromParams && url.given) addLaunchProperty(l, true, "update_url", url.text.c_str());
    addLaunchProperty(l, false, "app_dir", l.appFolder);
    addLaunchProperty(l, false, "jre_name", l.runtime);
    addLaunchProperty(l, false, "launched_from_dynprops", l.launcherPath);
    return {};
}

// The LSO file as a stream, or none when it is absent. It lies in QVApps,
// where anybody may write in an all-users install: read as openQvAppsFile
// opens it, so a link or a FIFO in its place counts as no file. One that
// exists but cannot be opened (being replaced, say) is tried again a few
// times.
FilePtr openLsoFile(const char* path) {
    FilePtr stream(openQvAppsFile(path));
    if (stream || errno == ENOENT || errno == ELOOP || errno == EINVAL) return stream;
    for (int i = 0; i < kLsoFileRetries && !stream; ++i) {
        logMessage("[Extractor] LSO file does exist. Retrying (%d)...", i);
        stream.reset(openQvAppsFile(path));
        if (!stream) millisleep(kRetryPauseMs);
    }
    return stream;
}

void addStoredOption(Launch& l, size_t i, const std::string& entry) {
    char key[64];
    snprintf(key, sizeof key, "jvm_options_%d", static_cast<int>(i));
    addLaunchProperty(l, false, key, entry.c_str());
    if (entry.size() > 99) {
        logMessage("[Extractor] Launch Prop: %s = %.99s...\n", key, entry.c_str());
    } else {
        logMessage("[Extractor] Launch Prop: %s = %s\n", key, entry.c_str());
    }
}

Status readStoredOptions(Launch& l) {
    logMessage("[Extractor] Checking LSO file\n");
    if (l.launchClass != 0) {
        logError("Not a private JRE (no need to check for LSO file)\n");
        return {};
    }
    logMessage("[Extractor] Reading %s\n", l.lsoPath);
    FilePtr stream = openLsoFile(l.lsoPath);
    if (!stream) {
        logError("JRE LSO file does not exist\n");
        return {};
    }
    logMessage("[Extractor] JRE LSO file exists\n");
    long count = 0;
    std::string error;
    if (!readLsoFile(stream.get(), count, l.inputs.lsoEntries, error)) return refuse(l.lsoPath, error);
    logMessage("[Extractor] Found %ld JVM Options\n", count);
    addLaunchProperty(l, false, "jvm_options_count", std::to_string(count).c_str());
    for (size_t i = 0; i < l.inputs.lsoEntries.size(); ++i) addStoredOption(l, i, l.inputs.lsoEntries[i]);
    return {};
}

// The whole content or nothing: a file that could not be written completely
// is removed, so the Java side never reads half a set of properties. "x":
// never overwrite another launch's file that happens to have the same name.
bool writePropertiesFile(const char* path, const char* data, size_t length) {
    FilePtr stream = streamOver(createFileExclusive(path, 0666), "wb");
    if (!stream) return false;
    logMessage("[Extractor] Writing to file\n");
    bool ok = fwrite(data, 1, length, stream.get()) == length && fflush(stream.get()) == 0;
    ok = closeChecked(stream) && ok;
    if (!ok) {
        logMessage("[Extractor] Could not write %s: %s\n", path, strerror(errno));
        removeFileSafely(path);
    }
    return ok;
}

Status writeLaunchProperties(Launch& l) {
    logMessage("[Extractor] Writing launch properties file\n");
    const char* data = l.properties.get();
    const size_t length = propsLen(data, l.propertiesSize);
    if (makeLaunchPropertiesFile(l.propertiesPath, l.appFolder) == nullptr) return Failure{1};
    logMessage("[Extractor] Writing launch properties to %s\n", l.propertiesPath);
    logMessage("[Extractor] Launch properties length is %d\n", static_cast<int>(length));
    bool written = writePropertiesFile(l.propertiesPath, data, length);
    for (int retry = 0; !written && retry < kPropertiesFileRetries; ++retry) {
        if (makeLaunchPropertiesFile(l.propertiesPath, l.appFolder) == nullptr) return Failure{1};
        logMessage("[Retry] Writing launch properties to %s\n", l.propertiesPath);
        written = writePropertiesFile(l.propertiesPath, data, length);
        if (!written) millisleep(kRetryPauseMs);
    }
    if (!written) {
        logError("Unable to write Launch Properties file! Cannot run!\n");
        return Failure{99};
    }
    logMessage("[Extractor] Finished writing launch properties file\n");
    return {};
}

// Checked before the properties file is written, so that a refused command
// line leaves nothing behind.
Status buildCommand(Launch& l) {
    l.inputs.launchClass = l.launchClass;
    l.inputs.userArgs = l.userArgs;
    std::string error;
    if (!buildLaunchCommand(l.file, l.inputs, l.command, error)) return refuse("command line", error);
    return {};
}

void logCommand(const Launch& l) {
    logMessage("[Extractor] Reading %ld extra args\n", static_cast<long>(l.file.extraArgs.size()));
    if (l.file.hasCompatibilityClass) {
        logMessage("[Extractor] Read JRE compatibility class %s\n", l.file.compatibilityClass.c_str());
    }
    logMessage("[Extractor] Appending %d command line args\n", static_cast<int>(l.userArgs.size()));
    const std::vector<std::string>& args = l.command.args;
    logMessage("[Extractor] Executable: %s\n", args[0].c_str());
    for (size_t i = 0; i < args.size(); ++i) {
        logMessage("[Extractor] Argument %d: %s\n", static_cast<int>(i), args[i].c_str());
    }
    logMessage("[Extractor] This is a newer extractor... launchclass is %d\n", l.launchClass);
}

// The strings stay owned by the command; the vector only points at them.
std::vector<const char*> argumentVector(const LaunchCommand& command) {
    std::vector<const char*> argv;
    for (const std::string& a : command.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return argv;
}

// Closes the log file and starts the command; 0 or the start's error number,
// which is logged.
int closeLogAndStart(const Launch& l, pid_t* pid) {
    closeLoggedFile();
    const std::vector<const char*> argv = argumentVector(l.command);
    const int err = spawnProcess(argv.data(), nullptr, pid);
    if (err != 0) logError("Launch Error %d.\n", err);
    return err;
}

Result<int> startApplication(const Launch& l) {
    char jreFolder[kPathMax];
    if (setPath(jreFolder, l.masterFolder, l.runtimeFolder.get()) == nullptr) return Failure{1};
    logMessage("[Extractor] JRE folder is %s\n", jreFolder);
    logMessage("[Extractor] Attempting spawn launch\n");
    logStartSection("Spawn launch\n");
    // The run ends right after this: the log file is complete before the
    // application starts, and the application does not inherit it.
    pid_t pid = 0;
    return closeLogAndStart(l, &pid);
}

// The log file is closed before the test as before a launch; the rest of a
// run that goes on after the test logs to standard output only.
int runCompatibilityTest(const Launch& l) {
    pid_t pid = 0;
    if (closeLogAndStart(l, &pid) != 0) return -1;
    const int status = ChildProcess(pid).wait();
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The launch file read and the executable chosen.
Status readAndChoose(Launch& l) {
    if (Status opened = openLaunchFile(l); !opened) return opened;
    return chooseExecutable(l);
}

// The command line and its launch properties file, written.
Status prepareCommand(Launch& l) {
    if (Status built = buildClassPathArgument(l); !built) return built;
    if (Status created = createLaunchProperties(l); !created) return created;
    if (Status read = readStoredOptions(l); !read) return read;
    if (Status built = buildCommand(l); !built) return built;
    return writeLaunchProperties(l);
}

void takeContext(Launch& l, const LaunchContext& run, const char* runtime, int launchClass) {
    l.masterFolder = orEmpty(run.masterFolder);
    l.props = run.props;
    if (run.updateUrl != nullptr) l.updateUrl = run.updateUrl;
    l.runtime = orEmpty(runtime);
    l.launcherPath = orEmpty(run.launcherPath);
    l.launchClass = launchClass;
    for (int i = 0; i < run.userArgc && run.userArgv != nullptr; ++i) l.userArgs.emplace_back(orEmpty(run.userArgv[i]));
}

}  // namespace

char* makeLaunchPropertiesFile(char* out, const char* appFolder) {
    char leaf[80];
    snprintf(leaf, sizeof leaf, "QVLaunchProperties-%lu-%ld",
             static_cast<unsigned long>(getCurrentTimeMillis()), countDirEntries(appFolder));
    return setPath(out, appFolder, leaf);
}

Result<int> launchFromLaunchFile(const LaunchContext& run, const char* launchedFolder, const char* runtime,
                                 int launchClass) {
    Launch l;
    takeContext(l, run, runtime, launchClass);
    logStartSection("Launching");
    logMessage("[Extractor] Launching '%s' from master folder '%s' of class %d using JRE '%s'\n",
               orEmpty(launchedFolder), l.masterFolder, launchClass, l.runtime);
    if (launchClass != 0 && launchClass != 1) return -1;
    if (setPath(l.appFolder, l.masterFolder, orEmpty(launchedFolder)) == nullptr) return Failure{1};
    if (Status chosen = readAndChoose(l); !chosen) return chosen.failure();
    if (!l.binaryReady) {
        // Nothing is started from an incomplete program: a failed launch.
        logError("Launch Error %d.\n", EIO);
        return EIO;
    }
    if (Status prepared = prepareCommand(l); !prepared) return prepared.failure();
    if (l.command.propertiesSlot >= 0) l.command.args[static_cast<size_t>(l.command.propertiesSlot)] = l.propertiesPath;
    logCommand(l);
    l.launchStream.reset();
    if (launchClass == 0) return startApplication(l);
    return runCompatibilityTest(l);
}

Result<int> launchApp(const LaunchContext& run, const char* launchedFolder, const char* runtimeName) {
    return launchFromLaunchFile(run, launchedFolder, runtimeName, 0);
}

Result<bool> checkAppJreCompatibility(const LaunchContext& run, const char* launchedFolder, const char* javaPath) {
    const Result<int> status = launchFromLaunchFile(run, launchedFolder, javaPath, 1);
    if (!status) return status.failure();
    return status.value() == 72;
}
