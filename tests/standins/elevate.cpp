// Stand-in for the graphical elevation tools (gksudo, kdesudo, beesu,
// pkexec), for tests. A test installs it under those names, owned by root
// with the set-user-id bit, so that an unprivileged launcher can use it.
//
//   <tool> [option] PROGRAM ARGS...
//
// Appends its own argument vector, one per line and then "--", to the file
// named by RAVEL_ELEVATE_LOG; becomes root (user and group ids, no
// supplementary groups); then runs PROGRAM with ARGS in its place. Called as
// gksudo, kdesudo or beesu it undoes the backslash before each blank that
// the launcher adds for those tools; pkexec passes its arguments as they
// are. gksudo's "-k" and beesu's "-m" are skipped.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void record(int argc, char** argv) {
    const char* log = getenv("RAVEL_ELEVATE_LOG");
    if (log == nullptr || *log == '\0') return;
    FILE* f = fopen(log, "a");
    if (f == nullptr) return;
    for (int i = 0; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
    fputs("--\n", f);
    fclose(f);
}

std::string unescape(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (p[0] == '\\' && p[1] == ' ') continue;
        out += *p;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    record(argc, argv);
    const char* slash = strrchr(argv[0], '/');
    const std::string tool = slash != nullptr ? slash + 1 : argv[0];
    const bool escaped = tool != "pkexec";
    int first = 1;
    if (first < argc && ((tool == "gksudo" && strcmp(argv[first], "-k") == 0) ||
                         (tool == "beesu" && strcmp(argv[first], "-m") == 0))) {
        ++first;
    }
    if (first >= argc) {
        fprintf(stderr, "%s: no program\n", tool.c_str());
        return 1;
    }
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        perror("elevate: cannot become root");
        return 1;
    }
    std::vector<std::string> args;
    for (int i = first; i < argc; ++i) args.push_back(escaped ? unescape(argv[i]) : argv[i]);
    std::vector<char*> vec;
    for (auto& a : args) vec.push_back(a.data());
    vec.push_back(nullptr);
    execv(vec[0], vec.data());
    perror("elevate: cannot start the program");
    return 127;
}
