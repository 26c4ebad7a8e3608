#include "packaging/package.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "common/handles.h"
#include "format/markers.h"
#include "packaging/readback.h"

namespace ravel::pack {

namespace {

bool readWhole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool tailHasNul(const TailFields& t) {
    for (const auto member : kTailFieldMembers)
        if (hasNul(t.*member)) return true;
    return false;
}

// Whether the launcher's scan of before + marker stops right after this
// marker: a copy of it in before, or a partial match that runs into it (the
// scan does not try a byte that broke a match again), would make the
// launcher read the wrong bytes.
bool scanStopsAfter(const std::string& before, const std::string& marker) {
    return markerScanEnd(before + marker, marker) == before.size() + marker.size();
}

// The image, the tail marker, the Tail block and the entries: the bytes up to
// the params marker, or false when the launcher would misread them.
bool encodeBeforeParams(const Package& package, std::string& out, std::string& error) {
    std::string image;
    if (!readWhole(package.launcherImage, image)) {
        error = "cannot read the launcher image " + package.launcherImage;
        return false;
    }
    if (tailHasNul(package.tail)) {
        error = "a Tail field holds a NUL byte";
        return false;
    }
    const std::string tail = tailMarker();
    out = image + tail + encodeTailBlock(package.tail) + package.entries;
    if (!scanStopsAfter(image, tail)) {
        error = "the tail marker would be found before its block (or not at all)";
        return false;
    }
    if (!scanStopsAfter(out, paramsMarker())) {
        error = "the params marker would be found before its block (or not at all)";
        return false;
    }
    return true;
}

}  // namespace

std::string tailMarker() {
    const MallocPtr<unsigned char> marker(allocAndInitMarker());
    return marker ? std::string(reinterpret_cast<const char*>(marker.get()), kTailMarkerLength) : std::string();
}

std::string paramsMarker() {
    unsigned char marker[kParamsMarkerLength];
    initParamsMarker(marker);
    return std::string(reinterpret_cast<const char*>(marker), kParamsMarkerLength);
}

std::string encodeTailBlock(const TailFields& t) {
    std::string out;
    for (const auto member : kTailFieldMembers) {
        out += t.*member;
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
    std::string beforeParams, paramsBlock;
    if (!encodeBeforeParams(package, beforeParams, error) ||
        !encodeParamsBlock(package.params, package.paramsCountText, paramsBlock, error))
        return false;
    const std::string params = paramsMarker();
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
