// Writes the fuzz targets' seed corpora under <folder>/corpus/<target>/ and
// the public key the archive seeds are signed with to <folder>/fuzzkey.hex:
//   fuzz-make-seeds tests/fuzz
// A fresh signing key is made on every run (its private half is dropped), so
// the key file and the signed seeds are always rewritten together.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/handles.h"
#include "packaging/entries.h"
#include "packaging/p2archive.h"
#include "packaging/package.h"
#include "packaging/signing.h"
#include "tests/splash/pngfixture.h"

using namespace ravel::pack;
using namespace std::string_literals;

namespace {

// Set once in main from the command line. Every seed path is built under it, so it must be set
// before any seed function runs.
std::string root;

// The result is ignored: the folder often exists from an earlier seed or run, and a real failure
// shows up when fopen in seed fails.
void makeFolder(const std::string& path) { mkdir(path.c_str(), 0755); }

// Makes corpus/ and corpus/<target>/ when needed, then writes the bytes as one whole file. A
// failed open or short write ends the program with exit code 1.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    makeFolder(root + "/corpus");
    makeFolder(root + "/corpus/" + target);
    const std::string path = root + "/corpus/" + target + "/" + name;
    FilePtr f(fopen(path.c_str(), "wb"));
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

// Returns the entry as a string so entries can be joined with +.
std::string fileEntry(const std::string& path, const std::string& content) {
    std::string out;
    appendFileEntry(out, path, content);
    return out;
}

std::string folderEntry(const std::string& path) {
    std::string out;
    appendFolderEntry(out, path);
    return out;
}

// Count and pairs, without the zero fill that pads the block in a package.
std::string paramsBlock(const std::vector<Param>& params) {
    std::string block, error;
    if (!encodeParamsBlock(params, std::nullopt, block, error)) {
        fprintf(stderr, "params: %s\n", error.c_str());
        exit(1);
    }
    while (!block.empty() && block.back() == '\0') block.pop_back();
    // Trailing NULs were stripped above and one is put back, so the block ends on its last
    // terminator. For example, an encoded block ending "value\0\0\0" ends "value\0".
    return block + '\0';
}

// Each seed lays out a package as the reader meets it: leading bytes, the Tail marker and block,
// optional entries, then the Params marker and block.
void wrapperSeeds(const std::string& keyHex) {
    TailFields tail{"Demo App", "1.4.2", "17.0.15", "3", "1500", keyHex, "true", "user", "-q", "11",
                    "https://updates.example.com/demo"};
    const std::string entries = folderEntry("updater") + fileEntry("updater/lzma32", "not a program");
    const std::string marker = paramsMarker();
    const std::string reversed(marker.rbegin(), marker.rend());
    // Includes an empty value (wrapper_autotest) beside non-empty ones; splash_image holds a short
    // Base64 text.
    const std::vector<Param> params = {
        {"update_url", "https://mirror.example.com/demo"},
        {"jre_name", "jre"},
        {"splash_image", "iVBORw0KGgo="},
        {"splash_buffer", "12"},
        {"show_no_ui", "true"},
        {"wrapper_autotest", ""},
        {"user_key", "value"},
    };
    // The literal is split because E is a hex digit: "\x7fE" would be read as one escape.
    const std::string image = "\x7f" "ELF launcher image";
    seed("fuzz_wrappertail", "package",
         image + tailMarker() + encodeTailBlock(tail) + entries + marker + paramsBlock(params) + reversed);
    // Keeps the first seed's fields except the update URL, set to "D", and an empty public key.
    // This seed's Params block carries its own update_url, and no entries sit between the blocks.
    TailFields dynamic = tail;
    dynamic.updateUrl = "D";
    dynamic.publicKey.clear();
    seed("fuzz_wrappertail", "dynamic-update-url",
         image + tailMarker() + encodeTailBlock(dynamic) + marker +
             paramsBlock({{"update_url", "https://dynamic.example.com/x"}, {"jre_name", "jre8"}}));
    // An update URL that fills its field to the last byte, so that no "/" fits
    // (it also lets the fuzzer's inputs grow past the longest fields).
    TailFields full = tail;
    full.publicKey.clear();
    full.updateUrl = "https://u.example.com/" + std::string(4999 - 22, 'u');
    seed("fuzz_wrappertail", "update-url-fills-field",
         image + tailMarker() + encodeTailBlock(full) + marker + paramsBlock({{"jre_name", "jre"}}));
    // A Params block holding only a count of 3 and no pairs, so the reader meets a count the bytes
    // do not back.
    seed("fuzz_wrappertail", "params-count-only", image + tailMarker() + encodeTailBlock(dynamic) + marker + "3"s + '\0');
}

// The first byte of each seed picks the target's road as byte % 3.
void archiveSeeds(Rsa_key* key) {
    // "bin/run" has no folder entry of its own, unlike "lib/app.jar".
    const std::string entries = folderEntry("lib") + fileEntry("lib/app.jar", "PK\x03\x04 jar bytes") +
                                fileEntry("bin/run", "#!/bin/sh\nexit 0\n") + folderEntry("lib/empty");
    std::string error;
    // Seals the same entries twice, once signed and once with kWrongSignature. Both get road byte
    // 0, so the target checks them against the key.
    for (const auto& [name, seal] : {std::pair{"signed", P2Seal::kSigned},
                                     std::pair{"wrong-signature", P2Seal::kWrongSignature}}) {
        std::string archive = entries;
        if (!sealP2Archive(archive, key, seal, error)) {
            fprintf(stderr, "seal: %s\n", error.c_str());
            exit(1);
        }
        // The s suffix makes a one-byte std::string. "\x00" as a plain char pointer would convert
        // to an empty string and lose the road byte.
        seed("fuzz_archive", name, "\x00"s + archive);
    }
    seed("fuzz_archive", "unsigned-no-key", "\x01"s + entries);
    // Road 2: top-level tail entries, including a file under folders ("deep/er") that have no
    // entries, and an empty file.
    seed("fuzz_archive", "top-level-entries",
         "\x02"s + folderEntry("app") + fileEntry("app/version.txt", "1.4.2") + fileEntry("deep/er/file", "x") +
             fileEntry("empty", ""));
}

void textSeeds() {
    // Base64 seeds: all lengths are multiples of 4 (16, 8 and 44), with one, two and no '=' pads.
    seed("fuzz_base64", "text", "aGVsbG8gd29ybGQ=");
    seed("fuzz_base64", "two-pads", "QUJDRA==");
    seed("fuzz_base64", "png-header", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ");
    // The first byte is the capacity. 0x10 = 16 holds the 5 bytes of "00ff7fA0c3"; 4 is fewer than
    // the 6 bytes of "deadbeefcafe"; "abc" ends on an odd digit.
    seed("fuzz_hex", "fits", "\x10"s + "00ff7fA0c3");
    seed("fuzz_hex", "cut", "\x04"s + "deadbeefcafe");
    seed("fuzz_hex", "odd-digit", "\x08"s + "abc");
}

// Joins texts with a NUL after each, the layout the launch file and LSO readers take.
std::string fields(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += t + '\0';
    return out;
}

void launchSeeds() {
    seed("fuzz_launchfile", "launch-v6",
         fields({"6", "com.example.Main", "com.example.OnUpdate", "Demo", "demo.icns", "1", "512", "64",
                 "2", "lib/app.jar", "lib/util.jar", "1", "--flag", "com.example.Compat",
                 "com.example.PostInstall", "com.example.PreUninstall", "1", "-Xss2m", "1"}));
    // The first field is 6 in the seed above and 2 here, matching their names; this one leaves two
    // fields empty.
    seed("fuzz_launchfile", "launch-v2", fields({"2", "Main", "", "App", "", "0", "0", "0", "1", "app.jar", "0"}));
    // A count of 2, then exactly two entries.
    seed("fuzz_launchfile", "lso", fields({"2", "-Xmx512m", "-Dproxy=none"}));
}

// A picture's header; the caller sets its samples and the rest.
ravel::test::PngSpec pngHeader(int width, int height, int colourType, int bitDepth = 8, bool interlaced = false) {
    ravel::test::PngSpec spec;
    spec.width = width;
    spec.height = height;
    spec.colourType = colourType;
    spec.bitDepth = bitDepth;
    spec.interlaced = interlaced;
    return spec;
}

void pngSeeds() {
    using ravel::test::PngSpec;
    // writePng writes straight into the target folder, so the folders are made here rather than
    // through seed.
    const std::string tmp = root + "/corpus/fuzz_png/";
    makeFolder(root + "/corpus");
    makeFolder(tmp);
    std::vector<std::pair<std::string, PngSpec>> specs;
    specs.emplace_back("rgb8", ravel::test::patternPicture(3, 2));
    // Colour type 3 at depth 2 indexes up to four palette colours. The eight samples cover 4×2
    // pixels, and paletteAlpha names alpha for only the first two entries.
    PngSpec palette = pngHeader(4, 2, 3, 2);
    palette.samples = {0, 1, 2, 3, 3, 2, 1, 0};
    palette.palette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    palette.paletteAlpha = {0, 128};
    specs.emplace_back("palette2-trns", palette);
    PngSpec grey16 = pngHeader(5, 3, 0, 16, true);
    // 15 samples for 5×3 grey pixels, spaced by 4000 so the largest, 14 × 4000 = 56000, fits 16
    // bits.
    for (int i = 0; i < 15; ++i) grey16.samples.push_back(static_cast<uint16_t>(i * 4000));
    specs.emplace_back("grey16-interlaced", grey16);
    PngSpec greyAlpha = pngHeader(2, 2, 4);
    // Grey and alpha per pixel: 2×2 pixels × 2 samples = 8.
    greyAlpha.samples = {0, 255, 128, 128, 255, 0, 64, 200};
    specs.emplace_back("grey-alpha", greyAlpha);
    PngSpec rgba = pngHeader(3, 3, 6, 8, true);
    // 3×3 pixels × 4 samples = 36; the largest, 35 × 7 = 245, fits 8 bits.
    for (int i = 0; i < 36; ++i) rgba.samples.push_back(static_cast<uint16_t>(i * 7));
    specs.emplace_back("rgba-interlaced", rgba);
    PngSpec grey1 = pngHeader(9, 1, 0, 1);
    // Nine 1-bit samples make one row that ends mid-byte; colourKey holds grey value 1.
    grey1.samples = {0, 1, 0, 1, 1, 0, 0, 1, 1};
    grey1.colourKey = {1};
    specs.emplace_back("grey1-colour-key", grey1);
    for (const auto& [name, setup] : specs) {
        // Any refused spec ends the program with exit code 1.
        if (!ravel::test::writePng(tmp + name, setup)) {
            fprintf(stderr, "png %s refused\n", name.c_str());
            exit(1);
        }
    }
}

}  // namespace

// Returns 2 on wrong usage, and 1 when the key or the key file cannot be made.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz-make-seeds <tests/fuzz folder>\n");
        return 2;
    }
    root = argv[1];
    // Made before any seed, because the key file, the first wrapper seed's Tail fields and the
    // signed archives all come from this one key.
    Rsa_key* key = generateSigningKey();
    if (key == nullptr) {
        fprintf(stderr, "no signing key\n");
        return 1;
    }
    // The same hex text goes to fuzzkey.hex with a trailing newline (fuzz_archive drops newlines
    // when it reads the file) and into the wrapper seeds.
    MallocPtr<char> keyHex(allocPublicKeyHex(key));
    {
        // The inner scope closes the key file before any seed is written.
        FilePtr f(fopen((root + "/fuzzkey.hex").c_str(), "wb"));
        if (!f || fprintf(f.get(), "%s\n", keyHex.get()) < 0) return 1;
    }
    wrapperSeeds(keyHex.get());
    // Sealing needs the key itself; the wrapper seeds needed only its hex.
    archiveSeeds(key);
    textSeeds();
    launchSeeds();
    pngSeeds();
    freeRsaKey(key);
    return 0;
}
