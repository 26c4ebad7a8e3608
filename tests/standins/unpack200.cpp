// Stand-in for a Java runtime's unpack200, for tests.
//
//   test-unpack200 IN OUT
//
// IN must start with the pack200 magic CA FE D0 0D; the bytes after it are
// written to OUT and the exit code is 0. Otherwise one line goes to standard
// error, the exit code is 1 and OUT does not exist afterwards.
//
// With RAVEL_UNPACK200_MARK=path in the environment, every run first appends
// its arguments as one line to that file, so a test can prove the tool ran
// (or never did) and with what.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const unsigned char kMagic[4] = {0xCA, 0xFE, 0xD0, 0x0D};

void leaveMark(int argc, char** argv) {
    const char* mark = getenv("RAVEL_UNPACK200_MARK");
    if (mark == nullptr || *mark == '\0') return;
    FILE* f = fopen(mark, "a");
    if (f == nullptr) return;
    for (int i = 1; i < argc; ++i) fprintf(f, i == 1 ? "%s" : " %s", argv[i]);
    fputc('\n', f);
    fclose(f);
}

int failWith(const char* what, const char* path) {
    fprintf(stderr, "unpack200: %s: %s\n", path, what);
    return 1;
}

// Copies the rest of in to a new file at out; false (out removed) on error.
bool copyRest(FILE* in, const char* out) {
    FILE* o = fopen(out, "wb");
    if (o == nullptr) return false;
    char buf[65536];
    size_t n = 0;
    bool ok = true;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, o) == n;
    ok = ok && !ferror(in);
    ok = (fclose(o) == 0) && ok;
    if (!ok) remove(out);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    leaveMark(argc, argv);
    if (argc != 3) {
        fputs("usage: unpack200 IN OUT\n", stderr);
        return 1;
    }
    FILE* in = fopen(argv[1], "rb");
    if (in == nullptr) return failWith("cannot open", argv[1]);
    unsigned char magic[4] = {};
    const bool packed = fread(magic, 1, 4, in) == 4 && memcmp(magic, kMagic, 4) == 0;
    if (!packed) {
        fclose(in);
        return failWith("not a pack200 stream", argv[1]);
    }
    const bool copied = copyRest(in, argv[2]);
    fclose(in);
    return copied ? 0 : failWith("cannot write output", argv[2]);
}
