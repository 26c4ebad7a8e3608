// The wrapper tail's two readers on any file: the Params block (dynamic
// properties, the splash image's Base64, the runtime name, the dynamic update
// URL), then the Tail block, the update URL choice and its "/".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/handles.h"
#include "format/blocklocator.h"
#include "format/markers.h"
#include "format/streamutils.h"
#include "format/wrappertail.h"
#include "tests/fuzz/fuzzsupport.h"

namespace {

void release(WrapperSettings& s) {
    TailBlock& t = s.tail;
    for (char* field : {t.appName, t.appVersion, t.jreVersion, t.guVersion, t.minSplashMs, t.publicKey,
                        t.canOverrideSplash, t.installType, t.silentParameter, t.requiredJavaVersion,
                        t.updateUrl}) {
        free(field);
    }
    free(s.dynamicUpdateUrl);
    free(s.runtimeName);
    free(s.splashImage);
    free(s.props);
    s = WrapperSettings{};
}

// What the rest of the run relies on, whatever the file held: the launch
// properties end with their two zero bytes inside the buffer, and the texts
// that are later copied or appended to end inside their buffers.
void checkSettings(const WrapperSettings& s) {
    if (s.props != nullptr) {
        const size_t length = propsLen(s.props);
        if (length + 2 > kPropsCapacity || s.props[length] != '\0' || s.props[length + 1] != '\0') abort();
    }
    if (s.runtimeName != nullptr && strnlen(s.runtimeName, kRuntimeNameSize) >= kRuntimeNameSize) abort();
    const size_t urlField = s.updateUrl.fromParams ? kParamValueSize : kUpdateUrlFieldSize;
    if (s.updateUrl.text.size() >= urlField) abort();
    if (!s.updateUrl.given && !s.updateUrl.text.empty()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ravel::fuzz::quietStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = ravel::fuzz::fuzzTempFolder() + "/wrapper";
    ravel::fuzz::writeInput(path, data, size);

    unsigned char paramsMarker[kParamsMarkerLength];
    initParamsMarker(paramsMarker);
    MallocPtr<unsigned char> tailMarker(allocAndInitMarker());
    char silentArg[] = "-q";
    char* userArgv[] = {silentArg};

    // The input's own headers, read as an ELF image's; and its first byte as
    // where an image ends, so that the tail marker's fixed place is reachable.
    (void)elfImageEnd(data, size);
    const std::optional<uint64_t> imageEnd = size > 0 ? std::optional<uint64_t>(data[0]) : std::nullopt;

    WrapperSettings s;
    // A missing marker fails the read; that is an answer, not a fault.
    if (readParamsBlock(path.c_str(), paramsMarker, s).ok() &&
        readTailBlock(path.c_str(), tailMarker.get(), imageEnd, 1, userArgv, s).ok()) {
        normaliseUpdateUrl(s);
        checkSettings(s);
    }
    release(s);
    return 0;
}
