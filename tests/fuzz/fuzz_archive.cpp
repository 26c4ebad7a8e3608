// Archive entries from any bytes. The first byte picks the road, the rest is
// the file:
//   0 - a p2 archive checked against the fuzz key, extracted when it passes
//   1 - a p2 archive without a key (only an archive with no signature block
//       is extracted, with its warning)
//   2 - top-level entries of a wrapper tail, extracted one by one
// Everything is extracted into a folder of this process that is emptied after
// every input. Entries that fail end only this input: a failure is an
// answer, not a fault.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "archive/crypt.h"
#include "archive/extract.h"
#include "common/handles.h"
#include "tests/fuzz/fuzzsupport.h"

namespace {

Rsa_key* fuzzKey = nullptr;

// The public half of the key the seed archives were signed with.
Rsa_key* loadFuzzKey() {
    FilePtr f(fopen(RAVEL_FUZZ_KEY_FILE, "rb"));
    if (!f) {
        perror("fuzz_archive: " RAVEL_FUZZ_KEY_FILE);
        abort();
    }
    std::string hex;
    for (int c; (c = getc(f.get())) != EOF;) {
        if (c != '\n') hex.push_back(static_cast<char>(c));
    }
    Rsa_key* key = setUpPublicKey(hex.c_str());
    if (key == nullptr) {
        fprintf(stderr, "fuzz_archive: %s holds no usable public key\n", RAVEL_FUZZ_KEY_FILE);
        abort();
    }
    return key;
}

void extractTopLevel(const std::string& tailPath, const std::string& dest) {
    FilePtr stream(fopen(tailPath.c_str(), "rb"));
    if (!stream) abort();
    // Every call reads at least the type field, so the loop ends with the
    // file, or at the first entry that fails.
    for (;;) {
        const Result<int> step =
            extractArchiveFileIgnoreSignature(nullptr, nullptr, dest.c_str(), stream.get(), fuzzKey);
        if (!step || step.value() != kExtractOk) return;
    }
}

// The names in a folder, without "." and "..".
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) abort();
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ravel::fuzz::quietStandardOutput();
    fuzzKey = loadFuzzKey();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::string dest = ravel::fuzz::fuzzTempFolder() + "/dest";
    static const std::string tail = ravel::fuzz::fuzzTempFolder() + "/tail";
    ravel::fuzz::emptyFolder(dest);
    const int road = data[0] % 3;
    if (road == 2) {
        ravel::fuzz::writeInput(tail, data + 1, size - 1);
        extractTopLevel(tail, dest);
    } else {
        // As the launcher does: the archive sits in its destination.
        const std::string archive = dest + "/a.p2";
        ravel::fuzz::writeInput(archive, data + 1, size - 1);
        const Result<int> result =
            extractArchive(nullptr, archive.c_str(), dest.c_str(), road == 0 ? fuzzKey : nullptr);
        // An archive that fails its check leaves nothing behind.
        if (result && result.value() == kExtractUnverified && !namesIn(dest).empty()) abort();
    }
    // Nothing is ever written beside the destination.
    static const std::set<std::string> expected = {"dest", "tail"};
    for (const std::string& name : namesIn(ravel::fuzz::fuzzTempFolder())) {
        if (expected.count(name) == 0) abort();
    }
    return 0;
}
