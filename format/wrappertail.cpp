/*
 * Reads the wrapper tail's two blocks from the package file into a WrapperSettings.
 * readParamsBlock opens the file, finds the params marker, allocates the launch properties buffer
 * and runtime name, then reads name/value pairs: each is added to the buffer as a dynamic property
 * and may set run flags, the splash image, the runtime name or the dynamic update URL.
 * readTailBlock then reopens the file, reads the eleven Tail fields, chooses the update URL,
 * decides silence and adds the static properties to the same buffer. It needs readParamsBlock to
 * have run first, since it writes s.props and reads s.dynamicUpdateUrl; normaliseUpdateUrl comes
 * after both.
 */
#include "format/wrappertail.h"

#include <cstdlib>
#include <cstring>

#include "common/handles.h"
#include "common/log.h"
#include "format/blocklocator.h"
#include "format/markers.h"
#include "format/streamutils.h"

namespace {

constexpr const char* kPlusLine = "++++++++++++++++++++++++++++++++++++++++++++++++\n";

void applySplashImage(const char* value, WrapperSettings& s) {
    if (strlen(value) <= 99) {
        logMessage("[DynProps] Splash Image is %s\n", value);
    } else {
        logMessage("[DynProps] Splash Image is %.*s...\n", 99, value);
    }
    logMessage("[DynProps] Base64 decoding image...\n");
    // The old image is freed first, so a repeated "splash_image" replaces it without a leak; when
    // decoding fails (say a 5-character value, not a multiple of 4), splashImage stays nullptr
    // with length 0.
    free(s.splashImage);
    s.splashImage = nullptr;
    s.splashImageLength = 0;
    size_t length = 0;
    s.splashImage = base64_decode(value, strlen(value), &length);
    if (s.splashImage != nullptr) s.splashImageLength = length;
    logMessage("[DynProps] Decode complete\n");
}

void applyRuntimeName(const char* value, WrapperSettings& s) {
    const size_t length = strlen(value);
    // The name and its NUL must fit the buffer: a name of exactly kRuntimeNameSize bytes needs one
    // more byte and is refused, keeping the earlier name.
    if (length + 1 > static_cast<size_t>(kRuntimeNameSize)) {
        logError("[DynProps] JRE name of %zu bytes is too long (at most %d), ignored\n", length,
                 kRuntimeNameSize - 1);
        return;
    }
    memcpy(s.runtimeName, value, length + 1);
    logMessage("[DynProps] JRE name from dynamic launch properties is %s\n", s.runtimeName);
}

// Every "update_url" pair reuses the one buffer, so that a block full of
// them costs one value's room, not one per pair; the last one wins. The
// buffer holds a whole value: readTailBlock takes the run's update URL from
// it when the Tail field is "D".
Status applyDynamicUpdateUrl(const char* value, WrapperSettings& s) {
    if (s.dynamicUpdateUrl == nullptr) {
        s.dynamicUpdateUrl = static_cast<char*>(calloc(kParamValueSize, 1));
        if (s.dynamicUpdateUrl == nullptr) {
            logError("[DynProps] Out of memory keeping the dynamic update URL\n");
            return Failure{1};
        }
    }
    // The value was read into a kParamValueSize buffer holding at most kParamValueSize-1 bytes, so
    // it is always copied whole here.
    snprintf(s.dynamicUpdateUrl, kParamValueSize, "%s", value);
    logMessage("[DynProps] Dynamic Update URL: %s\n", s.dynamicUpdateUrl);
    return {};
}

// The dynamic properties the launcher itself acts on. Every test runs for
// every pair, so a repeated name takes effect again and the later value wins.
Status applyDynamicProperty(const char* name, const char* value, WrapperSettings& s) {
    if (strcmp(name, "update_url") == 0) {
        // Only running out of memory for the URL buffer fails; the block's reading stops there and
        // the later tests are skipped for this pair.
        if (const Status kept = applyDynamicUpdateUrl(value, s); !kept) return kept;
    }
    if (strcmp(name, "wrapper_autotest") == 0) s.autotest = true;
    // Only the exact value "true" counts, and it only ever sets silent, never clears it.
    if (strcmp(name, "show_no_ui") == 0 && strcmp(value, "true") == 0) s.silent = true;
    // An empty value leaves splashBuffer as it was instead of setting it to 0.
    if (strcmp(name, "splash_buffer") == 0 && value[0] != '\0') s.splashBuffer = atol32(value);
    if (strcmp(name, "splash_image") == 0) applySplashImage(value, s);
    if (strcmp(name, "jre_name") == 0) applyRuntimeName(value, s);
    return {};
}

// The package file itself; empty (with the failure line logged) when it
// cannot be opened.
FilePtr openOwnFile(const char* exePath, const char* failure) {
    FilePtr f(fopen(exePath, "rb"));
    // The failure text is a format string whose %s takes the path.
    if (!f) logMessage(failure, exePath);
    return f;
}

// A pair that would start at the end of the file is no pair. (A count
// larger than the pairs present still reads the block's zero fill as empty
// pairs, as packages have always been read.)
bool atEndOfFile(FILE* f) {
    // Peeks one byte and puts it back, so the next field read starts where it would have.
    const int c = getc(f);
    if (c == EOF) return true;
    ungetc(c, f);
    return false;
}

void logDynamicParam(long i, const char* name, const char* value) {
    if (strlen(value) <= 100) {
        logMessage("[DynProps] Dynamic Param %d: %s=[%s]\n", static_cast<int>(i), name, value);
    } else {
        logMessage("[DynProps] Dynamic Param %d: %s=[%.*s...]\n", static_cast<int>(i), name, 99, value);
    }
}

Status readDynamicProperties(FILE* f, WrapperSettings& s) {
    // A count that is not a number gives 0 and, like a negative count, reads no pairs.
    const long count = readInt(f, "Params Count");
    logMessage("\n");
    logMessage("%s", kPlusLine);
    logMessage("+++ Processing %d dynamic properties\n", static_cast<int>(count));
    logMessage("%s", kPlusLine);
    // One name and one value buffer for the whole block: a pair costs the
    // bytes it holds, and memory stays the same however many pairs there are.
    MallocPtr<char> name(static_cast<char*>(malloc(kParamNameSize)));
    MallocPtr<char> value(static_cast<char*>(malloc(kParamValueSize)));
    if (!name || !value) {
        logError("[DynProps] Out of memory reading dynamic properties\n");
        return {};
    }
    // The writer measures the buffer once; nothing else in the loop writes s.props, which keeps
    // its remembered end correct.
    PropsWriter props(s.props);
    bool bufferFull = false;
    for (long i = 0; i < count; ++i) {
        // Checked before each pair: a count of 5 with 3 pairs before the end of the file logs
        // "after 3 of 5" and stops.
        if (ferror(f) || atEndOfFile(f)) {
            logMessage("[DynProps] Params block ends after %ld of %ld dynamic properties\n", i,
                       count);
            break;
        }
        readStringInto(f, "Param Name", name.get(), kParamNameSize);
        readStringInto(f, "Param Value", value.get(), kParamValueSize);
        logDynamicParam(i, name.get(), value.get());
        // After the first refusal no later pair is tried, even a smaller one, so the buffer holds
        // a leading run of the block's pairs; the flags below still apply for every pair.
        if (!bufferFull && !props.addDynamic(name.get(), value.get())) {
            bufferFull = true;
            logError("[DynProps] Launch properties buffer is full: %s and later properties are not passed on\n",
                     name.get());
        }
        // The property is passed on before it is applied, so a pair whose URL buffer cannot be
        // allocated is already in the buffer.
        if (const Status applied = applyDynamicProperty(name.get(), value.get(), s); !applied) return applied;
    }
    return {};
}

}  // namespace

bool isSilent(const char* silentParameter, int count, char** args) {
    // An empty parameter would match an empty argument, so it never makes the run silent.
    if (silentParameter == nullptr || silentParameter[0] == '\0') return false;
    for (int i = 0; i < count; ++i) {
        if (args[i] != nullptr && strcmp(args[i], silentParameter) == 0) return true;
    }
    return false;
}

Status readParamsBlock(const char* exePath, const unsigned char* paramsMarker, WrapperSettings& s) {
    FilePtr file = openOwnFile(
        exePath, "[Extractor] *********************** Failed to extract wrapper params - couldn't open file %s\n");
    if (!file) return Failure{1};
    FILE* f = file.get();
    if (findParamsMarker(f, paramsMarker) < 0) {
        s.paramsMarkerMissing = true;
        return Failure{1};
    }
    logMessage("[Extractor] Found Params marker. Extracting now...\n");
    // The zero-filled buffer starts with two zero bytes, which propsLen reads as content length 0.
    s.props = static_cast<char*>(calloc(kPropsCapacity, 1));
    // An existing runtime name buffer is kept; a new one starts as the empty name.
    if (s.runtimeName == nullptr) s.runtimeName = static_cast<char*>(calloc(kRuntimeNameSize, 1));
    if (s.props == nullptr || s.runtimeName == nullptr) {
        logError("[Extractor] Out of memory\n");
        return Failure{1};
    }
    if (const Status read = readDynamicProperties(f, s); !read) return read;
    logEndSection("Processing dynamic properties\n");
    if (s.prepareOnly) {
        logMessage("[Extractor] This is an elevated run purely to prepare an installation. Will not show UI or launch an app\n");
    }
    logMessage("\n");
    logStartSection("Extracting wrapper tail\n");
    return {};
}

namespace {

void readTailFields(FILE* f, TailBlock& t) {
    // Fields are read in file order; one longer than its size minus 1 leaves its rest in the
    // stream, and the next field reads that rest.
    t.appName = readString(f, "App Name", kTextFieldSize);
    t.appVersion = readString(f, "App Version", kTextFieldSize);
    t.jreVersion = readString(f, "JRE Version", kTextFieldSize);
    t.guVersion = readString(f, "GU Version", kTextFieldSize);
    t.minSplashMs = readString(f, "Min Splash MS", kTextFieldSize);
    t.publicKey = readString(f, "Signature Public Key", kPublicKeyFieldSize);
    t.canOverrideSplash = readString(f, "Can Override Splash", kTextFieldSize);
    t.installType = readString(f, "Install Type", kTextFieldSize);
    t.silentParameter = readString(f, "Silent Parameter", kTextFieldSize);
    t.requiredJavaVersion = readString(f, "Required Java Version", kTextFieldSize);
    t.updateUrl = readString(f, "Update URL", kUpdateUrlFieldSize);
}

void addStaticProperties(WrapperSettings& s) {
    const TailBlock& t = s.tail;
    // The values of kStaticPropertyNames, in its order.
    const char* values[kStaticPropertyCount] = {
        t.updateUrl,  t.installType, t.minSplashMs,     t.publicKey,           t.canOverrideSplash, t.appName,
        t.appVersion, t.guVersion,   t.silentParameter, t.requiredJavaVersion, "true",
    };
    // The last name, whose value is "true", is added only for a silent run; silence here already
    // includes the argument check made before this call.
    const size_t count = s.silent ? kStaticPropertyCount : kStaticPropertyCount - 1;
    PropsWriter props(s.props);
    for (size_t i = 0; i < count; ++i) {
        // Unlike the Params block, a refused static property does not stop later ones, which may
        // still fit.
        if (!props.addStatic(kStaticPropertyNames[i], values[i])) {
            logError("[Extractor] Launch properties buffer is full: static property %s not passed on\n",
                     kStaticPropertyNames[i]);
        }
    }
}

}  // namespace

Status readTailBlock(const char* exePath, const unsigned char* tailMarker, std::optional<uint64_t> imageEnd,
                     int userArgc, char** userArgv, WrapperSettings& s) {
    FilePtr file = openOwnFile(
        exePath, "[Extractor] ************************* Failed to extract wrapper tail - couldn't open file %s\n");
    if (!file) return Failure{1};
    if (findTailMarker(file.get(), tailMarker, imageEnd) < 0) return Failure{1};
    logMessage("[Extractor] Found tail marker\n");
    readTailFields(file.get(), s.tail);
    // Moved only after the fields are read, so the stream stays open just past the Tail block.
    s.tailStream = std::move(file);

    if (s.tail.requiredJavaVersion[0] != '\0') {
        logMessage("[Extractor] Required Java version %s\n", s.tail.requiredJavaVersion);
    }
    if (strcmp(s.tail.updateUrl, kDynamicUpdateUrlMark) == 0) {
        logMessage("[Extractor] Will use Dynamic Update URL: %s\n",
                   s.dynamicUpdateUrl != nullptr ? s.dynamicUpdateUrl : "");
        // With "D" but no Params "update_url", the URL is marked not given and its text is empty.
        s.updateUrl = {true, s.dynamicUpdateUrl != nullptr, s.dynamicUpdateUrl != nullptr ? s.dynamicUpdateUrl : ""};
    } else {
        logMessage("[Extractor] Will use Static Update URL: %s\n", s.tail.updateUrl);
        s.updateUrl = {false, true, s.tail.updateUrl};
    }
    // A run already made silent by "show_no_ui" stays silent; otherwise the user's arguments
    // decide.
    if (!s.silent) s.silent = isSilent(s.tail.silentParameter, userArgc, userArgv);
    logMessage("[Extractor] Is silent install is %d\n", s.silent ? 1 : 0);
    logEndSection("Extracting tail\n");
    logMessage("[Extractor] Setting up static properties\n");
    addStaticProperties(s);
    return {};
}

void normaliseUpdateUrl(WrapperSettings& s) {
    std::string& url = s.updateUrl.text;
    logMessage("[Extractor] Update URL is currently '%s'\n", url.c_str());
    // The URL must fit the buffer it came from: with capacity C, a URL of C-2 characters grows to
    // C-1 plus its NUL, while one of C-1 characters is left as it is.
    const size_t capacity = s.updateUrl.fromParams ? kParamValueSize : kUpdateUrlFieldSize;
    if (!url.empty() && url.back() != '/') {
        if (url.size() + 2 <= capacity) {
            url += '/';
        } else {
            logError("[Extractor] Update URL fills its field: no room to append '/', left as it is\n");
        }
    }
    logMessage("[Extractor] Update URL is now '%s'\n", url.c_str());
}
