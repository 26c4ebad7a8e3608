#include "launcher/streamutils.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/log.h"

// ---------------------------------------------------------------------------
// Field readers

char* readString(FILE* stream, const char* /*label*/, int size) {
    if (size < 1) return nullptr;
    char* buffer = static_cast<char*>(calloc(static_cast<size_t>(size), 1));
    if (buffer == nullptr) return nullptr;
    const int limit = size - 1;
    for (int stored = 0; stored < limit; ++stored) {
        const int c = getc(stream);
        if (c == EOF || c == 0) return buffer;
        buffer[stored] = static_cast<char>(c);
    }
    // The rest of the field stays in the stream and becomes the next field:
    // stored packages depend on reading on from exactly here.
    printf("***WARNING - STRING TOO LONG FOR ALLOC %d>%d! (READSTRING) [%s]\n", limit, size, buffer);
    return buffer;
}

char* readString(FILE* stream, const char* label) { return readString(stream, label, 1024); }

long readInt(FILE* stream, const char* label) {
    char* text = readString(stream, label, 40);
    if (text == nullptr) return 0;
    const long value = atol(text);
    free(text);
    return value;
}

bool readBoolean(FILE* stream, const char* label) { return readInt(stream, label) == 1; }

// ---------------------------------------------------------------------------
// Marker scan

namespace {

constexpr size_t kScanBlock = 1 << 20;

// The scan's match rule as a state machine: matched counts the marker bytes
// seen in a row; a byte that breaks a partial match is consumed, not tried
// again as the marker's first byte. Packages were built against that rule.
struct MarkerMatcher {
    const unsigned char* marker;
    size_t length;
    size_t matched = 0;

    // Feeds n bytes; returns how many of them were used up to and including
    // the marker's last byte, or n when the marker did not complete.
    size_t feed(const unsigned char* p, size_t n, bool* found) {
        size_t i = 0;
        while (i < n) {
            if (matched == 0) {
                // Nearly all of the file is skipped here, by memchr.
                const void* hit = memchr(p + i, marker[0], n - i);
                if (hit == nullptr) return n;
                i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p) + 1;
                matched = 1;
            } else if (p[i++] == marker[matched]) {
                ++matched;
            } else {
                matched = 0;
            }
            if (matched == length) {
                *found = true;
                return i;
            }
        }
        return n;
    }
};

// For streams without a position (pipes): the same rule, one byte at a time.
long scanByteByByte(FILE* stream, MarkerMatcher& matcher) {
    long consumed = 0;
    bool found = false;
    for (int c = getc(stream); c != EOF; c = getc(stream)) {
        const unsigned char byte = static_cast<unsigned char>(c);
        ++consumed;
        matcher.feed(&byte, 1, &found);
        if (found) return consumed;
    }
    return -1;
}

// Reads large blocks and afterwards puts the stream right after the marker;
// reading it byte by byte through stdio would dominate start-up time.
long scanBlocks(FILE* stream, off_t start, MarkerMatcher& matcher) {
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kScanBlock]);
    if (!block) return scanByteByByte(stream, matcher);
    off_t consumed = 0;
    bool found = false;
    while (true) {
        const size_t got = fread(block.get(), 1, kScanBlock, stream);
        if (got == 0) return -1;
        const size_t used = matcher.feed(block.get(), got, &found);
        consumed += static_cast<off_t>(used);
        if (found) break;
    }
    if (fseeko(stream, start + consumed, SEEK_SET) != 0) return -1;
    return static_cast<long>(consumed);
}

}  // namespace

long scanToMarker(FILE* stream, const unsigned char* marker, int markerLength, const char* name) {
    if (markerLength <= 0) return 0;
    MarkerMatcher matcher{marker, static_cast<size_t>(markerLength)};
    const off_t start = ftello(stream);
    const long consumed = start < 0 ? scanByteByByte(stream, matcher) : scanBlocks(stream, start, matcher);
    if (consumed < 0) logMessage("Could not find marker: %s\n", name);
    return consumed;
}

// ---------------------------------------------------------------------------
// Launch properties buffer

namespace {

// The empty value is stored as this one-byte text so that no empty text can
// stand inside the content and end it early.
constexpr char kEmptyValue[] = "\x04";
constexpr char kStaticPrefix[] = "qvstat_";
constexpr char kDynamicPrefix[] = "qvdyna_";

const char* storedValue(const char* text) { return text[0] == '\0' ? kEmptyValue : text; }

// Where appendProp starts a new text: after the separator, or at 0 in an
// empty buffer.
size_t newTextStart(size_t contentLength) { return contentLength == 0 ? 0 : contentLength + 1; }

void writeText(char* props, size_t at, const char* text, size_t length) {
    memcpy(props + at, text, length);
    props[at + length] = '\0';
    props[at + length + 1] = '\0';
}

bool addProperty(char* props, const char* prefix, const char* name, const char* value,
                 size_t capacity) {
    // Name and value go in together or not at all, so a refused property
    // never leaves a name without its value.
    const size_t nameLength = strlen(prefix) + strlen(name);
    const size_t valueStart = newTextStart(propsLen(props, capacity)) + nameLength + 1;
    if (valueStart + strlen(storedValue(value)) + 2 > capacity) return false;
    return appendProp(props, prefix, capacity) && extendProp(props, name, capacity) &&
           appendProp(props, value, capacity);
}

}  // namespace

size_t propsLen(const char* props, size_t capacity) {
    if (capacity < 2) return 0;
    for (size_t i = 0; i + 1 < capacity; ++i) {
        if (props[i] == '\0' && props[i + 1] == '\0') return i;
    }
    return capacity - 2;
}

bool appendProp(char* props, const char* text, size_t capacity) {
    const char* stored = storedValue(text);
    const size_t length = strlen(stored);
    const size_t start = newTextStart(propsLen(props, capacity));
    if (start + length + 2 > capacity) return false;
    writeText(props, start, stored, length);
    return true;
}

bool extendProp(char* props, const char* text, size_t capacity) {
    const size_t length = strlen(text);
    if (length == 0) return true;
    const size_t start = propsLen(props, capacity);
    if (start + length + 2 > capacity) return false;
    writeText(props, start, text, length);
    return true;
}

bool addStaticProperty(char* props, const char* name, const char* value, size_t capacity) {
    return addProperty(props, kStaticPrefix, name, value, capacity);
}

bool addDynamicProperty(char* props, const char* name, const char* value, size_t capacity) {
    return addProperty(props, kDynamicPrefix, name, value, capacity);
}

// ---------------------------------------------------------------------------
// Base64

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value has an entry, so no input byte can index outside it;
// bytes outside the alphabet (and "=") stay 0.
signed char decoding_table[256];
bool decodingTableBuilt = false;

unsigned sextet(char c) { return static_cast<unsigned>(decoding_table[static_cast<unsigned char>(c)]); }

}  // namespace

void build_decoding_table() {
    memset(decoding_table, 0, sizeof decoding_table);
    for (int i = 0; i < 64; ++i) {
        decoding_table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    }
    decodingTableBuilt = true;
}

unsigned char* base64_decode(const char* text, size_t length, size_t* outLength) {
    if (!decodingTableBuilt) build_decoding_table();
    if (length % 4 != 0) return nullptr;
    size_t decoded = length / 4 * 3;
    if (length >= 1 && text[length - 1] == '=') --decoded;
    if (length >= 2 && text[length - 2] == '=') --decoded;
    *outLength = decoded;
    // At least one byte, so that an empty text still gives a block.
    unsigned char* out = static_cast<unsigned char*>(malloc(decoded > 0 ? decoded : 1));
    if (out == nullptr) return nullptr;
    size_t stored = 0;
    for (size_t i = 0; i < length; i += 4) {
        const unsigned triple = sextet(text[i]) << 18 | sextet(text[i + 1]) << 12 |
                                sextet(text[i + 2]) << 6 | sextet(text[i + 3]);
        if (stored < decoded) out[stored++] = static_cast<unsigned char>(triple >> 16);
        if (stored < decoded) out[stored++] = static_cast<unsigned char>(triple >> 8);
        if (stored < decoded) out[stored++] = static_cast<unsigned char>(triple);
    }
    return out;
}
