#include "packaging/package.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace ravel::pack {

namespace {

std::string fromHex(const char* hex) {
    std::string out;
    for (const char* p = hex; p[0] != '\0' && p[1] != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Where the launcher's scan stops: the index after the marker, or npos. The
// scan does not compare a byte that broke a partial match with the marker's
// first byte again, so a partial match that runs into the real marker can
// hide it: simulating the scan catches that as well as an early copy.
size_t scanEnd(const std::string& data, const std::string& marker) {
    size_t j = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (j == marker.size()) return i;
        j = data[i] == marker[j] ? j + 1 : 0;
    }
    return j == marker.size() ? data.size() : std::string::npos;
}

}  // namespace

std::string tailMarker() {
    return fromHex(
        "1d 43 2a 50 5b 7a 1f 64 23 47 21 24 17 32 3c 50 21 6c 04 66 29 5c 29 7b 0b 5b 19 33 2f 4f 0f 4d "
        "27 58 18 24 15 39 4e 79 2b 76 15 59 3d 57 49 00 11 29 05 65 2b 10 70 66 5e 2d 40 60 75 43 30 08 "
        "61 4a 74 7e 40 1b 53 3b 56 46 37 1e 4b 2c 72 59 30 44 3a 3c 2f 44 78 2b 26 65 71 71 39 73 25 23 "
        "10 14 51 24 31 70 10 4a 0d 05 57 2a 06 0a 53 21 4d 2c 13 00 36 29 1a 74 47 2d 1a 55 2c 2f 42 63");
}

std::string paramsMarker() {
    return fromHex(
        "59 bd c9 52 aa 35 ad bb 10 ef de 67 2c 47 e0 b5 d4 82 1f 81 52 a1 02 44 2a eb aa 7b 79 3b 93 45 "
        "ae d2 09 7a 3e 2f 2e fa ff 1d f0 9b 19 7c 15 b8 1e 6d c6 10 41 7e 5c ed 51 b1 19 1c 3c e2 94 d8");
}

std::string encodeTailBlock(const TailFields& t) {
    std::string out;
    for (const std::string* field :
         {&t.appName, &t.appVersion, &t.jreVersion, &t.guVersion, &t.minSplashMs, &t.publicKey,
          &t.canOverrideSplash, &t.installType, &t.silentParameter, &t.requiredJavaVersion,
          &t.updateUrl}) {
        out += *field;
        out.push_back('\0');
    }
    return out;
}

bool encodeParamsBlock(const std::vector<Param>& params, const std::optional<std::string>& countText,
                       std::string& out, std::string& error) {
    out = countText ? *countText : std::to_string(params.size());
    out.push_back('\0');
    for (const Param& p : params) {
        if (hasNul(p.name) || hasNul(p.value)) {
            error = "a dynamic property holds a NUL byte: " + p.name;
            return false;
        }
        out += p.name;
        out.push_back('\0');
        out += p.value;
        out.push_back('\0');
    }
    if (out.size() > kParamsBlockSize) {
        error = "dynamic properties need " + std::to_string(out.size()) + " bytes, the block holds " +
                std::to_string(kParamsBlockSize);
        return false;
    }
    out.resize(kParamsBlockSize, '\0');
    return true;
}

bool writePackage(const std::string& outPath, const Package& package, std::string& error) {
    std::string image;
    if (!readWhole(package.launcherImage, image)) {
        error = "cannot read the launcher image " + package.launcherImage;
        return false;
    }
    const std::string tail = tailMarker();
    const std::string params = paramsMarker();
    const TailFields& t = package.tail;
    for (const std::string* field :
         {&t.appName, &t.appVersion, &t.jreVersion, &t.guVersion, &t.minSplashMs, &t.publicKey,
          &t.canOverrideSplash, &t.installType, &t.silentParameter, &t.requiredJavaVersion,
          &t.updateUrl}) {
        if (hasNul(*field)) {
            error = "a Tail field holds a NUL byte";
            return false;
        }
    }
    const std::string tailBlock = encodeTailBlock(package.tail);
    const std::string beforeParams = image + tail + tailBlock + package.entries;
    // Each scan must stop right after its own marker.
    if (scanEnd(image + tail, tail) != image.size() + tail.size()) {
        error = "the tail marker would be found before its block (or not at all)";
        return false;
    }
    if (scanEnd(beforeParams + params, params) != beforeParams.size() + params.size()) {
        error = "the params marker would be found before its block (or not at all)";
        return false;
    }
    std::string paramsBlock;
    if (!encodeParamsBlock(package.params, package.paramsCountText, paramsBlock, error)) return false;

    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    out << beforeParams << params << paramsBlock << std::string(params.rbegin(), params.rend());
    out.close();
    if (!out) {
        error = "cannot write " + outPath;
        return false;
    }
    chmod(outPath.c_str(), 0755);
    return true;
}

}  // namespace ravel::pack
