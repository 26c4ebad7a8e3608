// Test probe: writes how it was started to the file named by RAVEL_PROBE_OUT,
// one item per line: the argument count, each argument, the working folder.
// Finding the file at all proves the environment was handed on.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* outPath = getenv("RAVEL_PROBE_OUT");
    if (outPath == nullptr) return 100;
    FILE* out = fopen(outPath, "w");
    if (out == nullptr) return 101;
    fprintf(out, "%d\n", argc);
    for (int i = 0; i < argc; ++i) fprintf(out, "%s\n", argv[i]);
    char cwd[4096];
    fprintf(out, "%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    return fclose(out) == 0 ? 0 : 102;
}
