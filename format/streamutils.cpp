#include "format/streamutils.h"

#include <sys/types.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/log.h"

// ---------------------------------------------------------------------------
// Field readers

size_t readStringInto(FILE* stream, const char* /*label*/, char* buffer, int size) {
    const int limit = size - 1;
    for (int stored = 0; stored < limit; ++stored) {
        const int c = getc(stream);
        if (c == EOF || c == 0) {
            buffer[stored] = '\0';
            return static_cast<size_t>(stored);
        }
        buffer[stored] = static_cast<char>(c);
    }
    buffer[limit] = '\0';
    // The rest of the field stays in the stream and becomes the next field:
    // stored packages depend on reading on from exactly here.
    printf("***WARNING - STRING TOO LONG FOR ALLOC %d>%d! (READSTRING) [%s]\n", limit, size, buffer);
    return static_cast<size_t>(limit);
}

char* readString(FILE* stream, const char* label, int size) {
    if (size < 1) return nullptr;
    char* buffer = static_cast<char*>(calloc(static_cast<size_t>(size), 1));
    if (buffer == nullptr) return nullptr;
    readStringInto(stream, label, buffer, size);
    return buffer;
}

char* readString(FILE* stream, const char* label) { return readString(stream, label, kTextFieldSize); }

int32_t atol32(const char* text) {
    // strtoll saturates at its own (64-bit) range; the target's 32-bit long
    // saturates at INT32_MAX/INT32_MIN, which a cast would wrap instead.
    const long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

long readInt(FILE* stream, const char* label) {
    char* text = readString(stream, label, kNumberFieldSize);
    if (text == nullptr) return 0;
    const long value = atol32(text);
    free(text);
    return value;
}

bool readBoolean(FILE* stream, const char* label) { return readInt(stream, label) == 1; }

// ---------------------------------------------------------------------------
// Marker scan

namespace {

// First q in [from, n-1) with p[q] == a and p[q+1] == b; n when there is none.
size_t findPair(const unsigned char* p, size_t from, size_t n, unsigned char a, unsigned char b) {
    size_t q = from;
#ifdef __SSE2__
    // Sixteen positions at a time: a random byte pair matches once in 65,536
    // positions, where the first byte alone would stop the search every 256.
    const __m128i wantA = _mm_set1_epi8(static_cast<char>(a));
    const __m128i wantB = _mm_set1_epi8(static_cast<char>(b));
    for (; q + 17 <= n; q += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + q + 1));
        const int hits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, wantA), _mm_cmpeq_epi8(y, wantB)));
        if (hits != 0) return q + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    while (q + 1 < n) {
        const void* hit = memchr(p + q, a, n - 1 - q);
        if (hit == nullptr) break;
        q = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
        if (p[q + 1] == b) return q;
        ++q;
    }
    return n;
}

// The scan's match rule: matched counts the marker bytes seen in a row; a
// byte that breaks a partial match is consumed, not tried again as the
// marker's first byte. Packages were built against exactly this rule, so the
// fast path below must give the same answer as step() over every byte.
struct MarkerMatcher {
    const unsigned char* marker;
    size_t length;
    size_t matched = 0;

    bool step(unsigned char byte) {
        matched = byte == marker[matched] ? matched + 1 : 0;
        return matched == length;
    }

    // Steps from i until the marker completes (*found), the block ends, or
    // the state is back at 0 at an index >= until. Returns the index reached.
    size_t run(const unsigned char* p, size_t i, size_t n, size_t until, bool* found) {
        while (i < n) {
            if (step(p[i++])) {
                *found = true;
                return i;
            }
            if (matched == 0 && i >= until) return i;
        }
        return n;
    }

    // Feeds a block; returns the bytes used up to and including the marker's
    // last byte, or n when it did not complete (the state carries over).
    //
    // Only a pair marker[0] marker[1] can begin a match, so stretches without
    // one are skipped. In such a stretch, entered with state 0, the state
    // never exceeds 1 and is 0 again before any byte that does not follow an
    // unbroken run of marker[0] bytes; so stepping from the start of the run
    // of marker[0] bytes in front of a pair gives the exact state there.
    size_t feed(const unsigned char* p, size_t n, bool* found) {
        size_t i = 0;
        if (length == 1) {
            const void* hit = memchr(p, marker[0], n);
            if (hit == nullptr) return n;
            *found = true;
            return static_cast<size_t>(static_cast<const unsigned char*>(hit) - p) + 1;
        }
        if (matched > 0) i = run(p, 0, n, 0, found);
        while (i < n && !*found) {
            const size_t pair = findPair(p, i, n, marker[0], marker[1]);
            size_t from = pair;
            while (from > i && p[from - 1] == marker[0]) --from;
            i = run(p, from, n, pair + 1, found);
        }
        return i;
    }
};

// For streams without a position (pipes): the same rule, one byte at a time.
long scanByteByByte(FILE* stream, MarkerMatcher& matcher) {
    long consumed = 0;
    for (int c = getc(stream); c != EOF; c = getc(stream)) {
        ++consumed;
        if (matcher.step(static_cast<unsigned char>(c))) return consumed;
    }
    return -1;
}

// Reads large blocks and afterwards puts the stream right after the marker;
// reading it byte by byte through stdio would dominate start-up time.
long scanBlocks(FILE* stream, off_t start, MarkerMatcher& matcher, size_t blockSize) {
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[blockSize]);
    if (!block) return scanByteByByte(stream, matcher);
    off_t consumed = 0;
    bool found = false;
    while (!found) {
        const size_t got = fread(block.get(), 1, blockSize, stream);
        if (got == 0) return -1;
        consumed += static_cast<off_t>(matcher.feed(block.get(), got, &found));
    }
    if (fseeko(stream, start + consumed, SEEK_SET) != 0) return -1;
    return static_cast<long>(consumed);
}

}  // namespace

long scanToMarkerInBlocks(FILE* stream, const unsigned char* marker, int markerLength, const char* name,
                          size_t blockSize) {
    if (markerLength <= 0) return 0;
    MarkerMatcher matcher{marker, static_cast<size_t>(markerLength)};
    const off_t start = ftello(stream);
    const long consumed = start < 0 || blockSize == 0 ? scanByteByByte(stream, matcher)
                                                      : scanBlocks(stream, start, matcher, blockSize);
    if (consumed < 0) logMessage("Could not find marker: %s\n", name);
    return consumed;
}

long scanToMarker(FILE* stream, const unsigned char* marker, int markerLength, const char* name) {
    return scanToMarkerInBlocks(stream, marker, markerLength, name, kScanBlockSize);
}

// ---------------------------------------------------------------------------
// Launch properties buffer

namespace {

// The empty value is stored as this one-byte text so that no empty text can
// stand inside the content and end it early.
constexpr char kEmptyValue[] = "\x04";

const char* storedValue(const char* text) { return text[0] == '\0' ? kEmptyValue : text; }

// Where appendProp starts a new text: after the separator, or at 0 in an
// empty buffer.
size_t newTextStart(size_t contentLength) { return contentLength == 0 ? 0 : contentLength + 1; }

void writeText(char* props, size_t at, const char* text, size_t length) {
    memcpy(props + at, text, length);
    props[at + length] = '\0';
    props[at + length + 1] = '\0';
}

}  // namespace

size_t propsLen(const char* props, size_t capacity) {
    if (capacity < 2) return 0;
    for (size_t i = 0; i + 1 < capacity; ++i) {
        if (props[i] == '\0' && props[i + 1] == '\0') return i;
    }
    return capacity - 2;
}

PropsWriter::PropsWriter(char* props, size_t capacity)
    : props_(props), capacity_(capacity), length_(propsLen(props, capacity)) {}

bool PropsWriter::append(const char* text) {
    const char* stored = storedValue(text);
    const size_t length = strlen(stored);
    const size_t start = newTextStart(length_);
    if (start + length + 2 > capacity_) return false;
    writeText(props_, start, stored, length);
    length_ = start + length;
    return true;
}

bool PropsWriter::extend(const char* text) {
    const size_t length = strlen(text);
    if (length == 0) return true;
    if (length_ + length + 2 > capacity_) return false;
    writeText(props_, length_, text, length);
    length_ += length;
    return true;
}

bool PropsWriter::add(const char* prefix, const char* name, const char* value) {
    // Name and value go in together or not at all, so a refused property
    // never leaves a name without its value.
    const size_t nameLength = strlen(prefix) + strlen(name);
    const size_t valueStart = newTextStart(length_) + nameLength + 1;
    if (valueStart + strlen(storedValue(value)) + 2 > capacity_) return false;
    return append(prefix) && extend(name) && append(value);
}

bool PropsWriter::addStatic(const char* name, const char* value) { return add(kStaticPropertyPrefix, name, value); }

bool PropsWriter::addDynamic(const char* name, const char* value) { return add(kDynamicPropertyPrefix, name, value); }

bool appendProp(char* props, const char* text, size_t capacity) {
    return PropsWriter(props, capacity).append(text);
}

bool extendProp(char* props, const char* text, size_t capacity) {
    return PropsWriter(props, capacity).extend(text);
}

bool addStaticProperty(char* props, const char* name, const char* value, size_t capacity) {
    return PropsWriter(props, capacity).addStatic(name, value);
}

bool addDynamicProperty(char* props, const char* name, const char* value, size_t capacity) {
    return PropsWriter(props, capacity).addDynamic(name, value);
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
