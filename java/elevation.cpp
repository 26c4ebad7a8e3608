/*
 * Installs with root rights by finding a graphical elevation tool on PATH, running the launcher's
 * own executable through it as a prepare-only run, then starting the launcher again unelevated.
 * The only state shared between calls is elevationTried: takeElevationMark must run first, so that
 * doElevatedSetupAndLaunch can refuse a second elevation in a relaunch. Both child runs are waited
 * for and their outcomes are not inspected. Only a missing tool, an unreadable own path or a
 * spawner that cannot be made fail the step.
 */
#include "java/elevation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/handles.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/utils.h"
#include "common/spawner.h"
#include "splash/splash.h"

// Table order is the order of preference. The last field tells runElevated whether to escape
// blanks in every argument it passes; pkexec is the only tool whose field is false.
const ElevationTool kElevationTools[kElevationToolCount] = {
    {"gksudo", "[SUDO] Found GKSudo\n\n", "-k", true},
    {"kdesudo", "[SUDO] Found KDESudo\n\n", nullptr, true},
    {"beesu", "[SUDO] Found BeeSU\n\n", "-m", true},
    {"pkexec", "[SUDO] Found PKExec\n\n", nullptr, false},
};

namespace {

constexpr int kExePathSize = 10000;
constexpr const char* kAsterisks = "********************************************";

// stat follows links, so a link to an executable regular file counts as found. access checks
// execute permission for the real user id.
bool isExecutableFile(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Every tool is probed, in table order, as the choice is logged after all
// of them were looked at; the first present one is chosen.
int chooseTool(char* toolPath, size_t capacity) {
    bool present[kElevationToolCount] = {};
    // Every tool gets its own buffer, because all of them are probed before one is chosen.
    char paths[kElevationToolCount][kPathMax] = {};
    for (int i = 0; i < kElevationToolCount; ++i) {
        present[i] = findOnPath(kElevationTools[i].name, paths[i], sizeof paths[i]);
    }
    for (int i = 0; i < kElevationToolCount; ++i) {
        if (!present[i]) continue;
        logMessage("%s", kElevationTools[i].foundMessage);
        snprintf(toolPath, capacity, "%s", paths[i]);
        return i;
    }
    return -1;
}

Failure noToolFound() {
    logMessage("%s", kAsterisks);
    logMessage("[ERROR] This application requires root access, but was unable to identify a UI-based "
               "elevation utility to use.\n");
    logMessage("[ERROR] Currently supported utilities are gksudo, kdesudo, beesu and pkexec.\n");
    logMessage("%s", kAsterisks);
    fflush(stdout);
    return Failure{1};
}

void logBanner(const char* title) {
    logMessage("[SUDO] ==============================================\n");
    logMessage("%s", title);
    logMessage("[SUDO] ==============================================\n");
}

// The strings escapeSpaces made for one command, freed with it.
class EscapedArgs {
public:
    explicit EscapedArgs(bool escape) : escape_(escape) {}
    const char* add(const char* text) {
        const char* escaped = escapeSpaces(text, escape_);
        // escapeSpaces may hand back the input itself. Only a different pointer is taken to be a
        // new heap string, and only those are kept here for freeing.
        if (escaped != text) owned_.emplace_back(const_cast<char*>(escaped));
        return escaped;
    }

private:
    bool escape_;
    std::vector<MallocPtr<char>> owned_;
};

Status runElevated(const ElevationTool& tool, const char* toolPath, const char* exePath, int argc,
                   char** argv, bool silent) {
    EscapedArgs escaped(tool.escapeBlanks);
    UniqueSpawner spawner = makeSpawner();
    if (!spawner) return Failure{1};
    // The tool's own path is what gets started, not an argument the tool
    // parses: escaping it would only make a path with a blank unstartable.
    setSpawnerExe(spawner.get(), toolPath);
    if (tool.option != nullptr) addSpawnerArg(spawner.get(), escaped.add(tool.option));
    addSpawnerArg(spawner.get(), escaped.add(exePath));
    for (int i = 1; i < argc; ++i) addSpawnerArg(spawner.get(), escaped.add(argv[i]));
    // It goes after every copied argument, so that the elevated run sees it as its last argument.
    addSpawnerArg(spawner.get(), kPrepareOnlyArgument);
    logBanner("[SUDO] ======      Launching elevated setup    ======\n");
    if (!silent) {
        showSplash();
        setProgress(-1);
    }
    // The elevated run's exit status is ignored; the relaunch follows either way.
    runSpawnerAndWait(spawner.get());
    if (!silent) hideSplash();
    logMessage("[SUDO] Elevated setup complete\n");
    return {};
}

Status relaunch(const char* exePath, int argc, char** argv) {
    UniqueSpawner spawner = makeSpawner();
    if (!spawner) return Failure{1};
    setSpawnerExe(spawner.get(), exePath);
    for (int i = 1; i < argc; ++i) addSpawnerArg(spawner.get(), argv[i]);
    logBanner("[SUDO] ======      Relaunching post setup      ======\n");
    // The variable is set only around the spawn, so the child inherits it and this process's
    // environment is unchanged afterwards.
    setenv(kElevationTriedVariable, "1", 1);
    runSpawnerAndWait(spawner.get());
    unsetenv(kElevationTriedVariable);
    logMessage("[SUDO] Relaunch complete\n");
    return {};
}

// It stays false until takeElevationMark has read the environment.
bool elevationTried = false;

}  // namespace

bool findOnPath(const char* name, char* out, size_t capacity) {
    const char* path = getenv("PATH");
    // A name with "/" is refused, so only bare names are looked up in the PATH folders.
    if (path == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr) return false;
    // Example, with PATH "/usr/bin::/bin": "/usr/bin" is tried first. Stepping past the first ":"
    // then gives a zero-length entry, which is skipped. The next step reaches "/bin", where end is
    // nullptr, so the loop stops after trying it.
    for (const char* dir = path;; ++dir) {
        const char* end = strchr(dir, ':');
        const size_t length = end != nullptr ? static_cast<size_t>(end - dir) : strlen(dir);
        // An empty entry would mean the working directory: whoever can put a
        // file there would choose the program that gets root rights.
        if (length > 0) {
            const int written = snprintf(out, capacity, "%.*s/%s", static_cast<int>(length), dir, name);
            // A candidate that snprintf had to cut short is never tested, since it would name some
            // other path.
            if (written >= 0 && static_cast<size_t>(written) < capacity && isExecutableFile(out)) return true;
        }
        if (end == nullptr) break;
        dir = end;
    }
    // On failure out is left empty rather than holding the last candidate tried.
    if (capacity > 0) out[0] = '\0';
    return false;
}

void takeElevationMark() {
    elevationTried = getenv(kElevationTriedVariable) != nullptr;
    unsetenv(kElevationTriedVariable);
}

Result<ElevatedRunDone> doElevatedSetupAndLaunch(int argc, char** argv, bool silent) {
    logMessage("[SUDO] Elevation required.\n");
    if (elevationTried) {
        logError("[SUDO] Elevation is still required after the elevated setup; giving up\n");
        return Failure{1};
    }
    logMessage("[SUDO] On Linux, UI-based elevation utility is required. Searching for an available one...\n");
    static char toolPath[kPathMax];
    // chosen indexes kElevationTools; toolPath receives the path of the tool that was found.
    const int chosen = chooseTool(toolPath, sizeof toolPath);
    if (chosen < 0) return noToolFound();
    logMessage("[SUDO] Elevate command is located at %s\n", toolPath);
    static char exePath[kExePathSize];
    if (getPathToExe(exePath, sizeof exePath) != 0) {
        logError("[SUDO] Unable to read the launcher's own path\n");
        return Failure{1};
    }
    if (Status ran = runElevated(kElevationTools[chosen], toolPath, exePath, argc, argv, silent); !ran) {
        return ran.failure();
    }
    // The relaunch runs even when the elevated setup failed or was cancelled. The variable it
    // carries makes that run give up instead of elevating again.
    if (Status relaunched = relaunch(exePath, argc, argv); !relaunched) return relaunched.failure();
    return ElevatedRunDone{};
}
