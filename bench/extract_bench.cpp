// Driver for the extraction benchmark (bench/extract.sh).
//
//   bench-extract pack FOLDER OUT.p2.l2 KEYFILE PUBLIC.hex
//       Signs FOLDER's tree into OUT.p2.l2 with the key in KEYFILE (made
//       first if missing) and writes the public key text to PUBLIC.hex.
//   bench-extract tail ARCHIVE.p2.l2 TAILFILE
//       Writes a tail stream whose only entry is the archive.
//   bench-extract run LZMA32 TAILFILE DEST PUBLIC.hex
//       What the launcher does with a ".p2.l2" top-level entry: the entry is
//       extracted into DEST (entry copy, lzma32, verification, extraction).
//       The launcher's process is this one, so its peak memory is the figure
//       to watch. Exit code 0 only for a verified extraction.
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/extract.h"
#include "common/handles.h"
#include "packaging/entries.h"
#include "packaging/p2archive.h"
#include "packaging/signing.h"

namespace {

int pack(const char* folder, const char* out, const char* keyFile, const char* publicHexFile) {
    RsaKeyPtr key(loadPrivateKey(keyFile));
    if (!key) {
        key.reset(generateSigningKey());
        if (!key || savePrivateKey(key.get(), keyFile) != 0) return fprintf(stderr, "no key\n"), 1;
    }
    MallocPtr<char> hex(allocPublicKeyHex(key.get()));
    FilePtr pub(fopen(publicHexFile, "w"));
    if (!hex || !pub || fputs(hex.get(), pub.get()) < 0) return fprintf(stderr, "cannot write %s\n", publicHexFile), 1;
    std::string error;
    if (!ravel::pack::writeP2L2Archive(folder, out, key.get(), {}, error)) return fprintf(stderr, "%s\n", error.c_str()), 1;
    return 0;
}

std::string readAll(const char* path) {
    std::string text;
    FilePtr f(fopen(path, "rb"));
    char buf[4096];
    size_t n = 0;
    while (f && (n = fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    return text;
}

// The entry's header in front of the compressed archive.
int writeTail(const char* archive, const char* tailPath) {
    FilePtr in(fopen(archive, "rb"));
    FilePtr out(fopen(tailPath, "wb"));
    if (!in || !out) return fprintf(stderr, "cannot open %s or %s\n", archive, tailPath), 1;
    fseek(in.get(), 0, SEEK_END);
    const long size = ftell(in.get());
    rewind(in.get());
    fprintf(out.get(), "0%cbench.p2.l2%c%ld%c", 0, 0, size, 0);
    static char buf[1 << 16];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
        if (fwrite(buf, 1, n, out.get()) != n) return fprintf(stderr, "cannot write %s\n", tailPath), 1;
    }
    return fclose(out.release()) == 0 ? 0 : 1;
}

// Read through one FILE*, as the launcher reads its own file.
int run(const char* lzma32, const char* tailPath, const char* dest, const char* publicHexFile) {
    const std::string hex = readAll(publicHexFile);
    RsaKeyPtr key(setUpPublicKey(hex.c_str()));
    FilePtr tail(fopen(tailPath, "rb"));
    if (!key || !tail) return fprintf(stderr, "bad key or tail\n"), 1;
    const Result<int> result = extractArchiveFileIgnoreSignature(lzma32, nullptr, dest, tail.get(), key.get());
    if (!result) return result.failure().exitCode;
    return result.value() == kExtractOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "pack") == 0) return pack(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 4 && strcmp(argv[1], "tail") == 0) return writeTail(argv[2], argv[3]);
    if (argc == 6 && strcmp(argv[1], "run") == 0) return run(argv[2], argv[3], argv[4], argv[5]);
    fprintf(stderr, "usage: bench-extract pack FOLDER OUT.p2.l2 KEYFILE PUBLIC.hex\n"
                    "       bench-extract tail ARCHIVE.p2.l2 TAILFILE\n"
                    "       bench-extract run LZMA32 TAILFILE DEST PUBLIC.hex\n");
    return 2;
}
