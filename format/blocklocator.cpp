#include "format/blocklocator.h"

#include <link.h>
#include <sys/stat.h>

#include <cstring>

#include "common/log.h"
#include "format/constants.h"
#include "format/streamutils.h"

// Defined by the linker at the executable's ELF header, which the first
// loaded segment maps.
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kOwnByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kOwnByteOrder = ELFDATA2MSB;
#endif
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// offset + count * entrySize, or none when it overflows.
std::optional<uint64_t> tableEnd(uint64_t offset, uint64_t count, uint64_t entrySize) {
    uint64_t bytes = 0;
    uint64_t end = 0;
    if (__builtin_mul_overflow(count, entrySize, &bytes) || __builtin_add_overflow(offset, bytes, &end)) {
        return std::nullopt;
    }
    return end;
}

bool isOwnKindOfElf(const ElfW(Ehdr)& h) {
    return memcmp(h.e_ident, ELFMAG, SELFMAG) == 0 && h.e_ident[EI_CLASS] == kOwnClass &&
           h.e_ident[EI_DATA] == kOwnByteOrder && h.e_phentsize == sizeof(ElfW(Phdr)) &&
           (h.e_shnum == 0 || h.e_shentsize == sizeof(ElfW(Shdr)));
}

// The end of the last segment's file bytes, or none when the program
// header table does not lie within size bytes.
std::optional<uint64_t> segmentsEnd(const unsigned char* bytes, size_t size, const ElfW(Ehdr)& h) {
    const std::optional<uint64_t> phEnd = tableEnd(h.e_phoff, h.e_phnum, sizeof(ElfW(Phdr)));
    if (!phEnd || *phEnd > size) return std::nullopt;
    uint64_t end = 0;
    for (size_t i = 0; i < h.e_phnum; ++i) {
        ElfW(Phdr) p;
        memcpy(&p, bytes + h.e_phoff + i * sizeof p, sizeof p);
        const std::optional<uint64_t> segmentEnd = tableEnd(p.p_offset, 1, p.p_filesz);
        if (!segmentEnd) return std::nullopt;
        if (*segmentEnd > end) end = *segmentEnd;
    }
    return end;
}

// Whether the length bytes at offset are marker's; the stream is then right
// after them.
bool markerAt(FILE* stream, uint64_t offset, const unsigned char* marker, size_t length) {
    if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(stream, static_cast<off_t>(offset), SEEK_SET) != 0) {
        return false;
    }
    unsigned char found[kTailMarkerLength];
    static_assert(kTailMarkerLength >= kParamsMarkerLength);
    if (length > sizeof found) return false;
    return fread(found, 1, length, stream) == length && memcmp(found, marker, length) == 0;
}

// The package's size, or none when it is not a regular file.
std::optional<uint64_t> fileSize(FILE* stream) {
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// Whether the closing marker ends the file and the params marker stands
// where the block then starts; the stream is then right after the latter.
bool paramsBlockEndsFile(FILE* stream, const unsigned char* marker, uint64_t& afterMarker) {
    constexpr uint64_t kFromBlockStart = kParamsMarkerLength + kParamsBlockSize + kParamsMarkerLength;
    const std::optional<uint64_t> size = fileSize(stream);
    if (!size || *size < kFromBlockStart) return false;
    unsigned char closing[kParamsMarkerLength];
    for (int i = 0; i < kParamsMarkerLength; ++i) closing[i] = marker[kParamsMarkerLength - 1 - i];
    const uint64_t start = *size - kFromBlockStart;
    if (!markerAt(stream, *size - kParamsMarkerLength, closing, kParamsMarkerLength) ||
        !markerAt(stream, start, marker, kParamsMarkerLength)) {
        return false;
    }
    afterMarker = start + kParamsMarkerLength;
    return true;
}

// The scan from the file's first byte, after the line saying why.
long scanFromStart(FILE* stream, const unsigned char* marker, int length, const char* name, const char* why) {
    logMessage("[Extractor] %s: scanning the file for the %s marker\n", why, name);
    if (fseeko(stream, 0, SEEK_SET) != 0) return -1;
    return scanToMarker(stream, marker, length, name);
}

}  // namespace

std::optional<uint64_t> elfImageEnd(const unsigned char* bytes, size_t size) {
    ElfW(Ehdr) h;
    if (bytes == nullptr || size < sizeof h) return std::nullopt;
    memcpy(&h, bytes, sizeof h);
    if (!isOwnKindOfElf(h)) return std::nullopt;
    const std::optional<uint64_t> segments = segmentsEnd(bytes, size, h);
    const std::optional<uint64_t> sections = tableEnd(h.e_shoff, h.e_shnum, sizeof(ElfW(Shdr)));
    if (!segments || !sections) return std::nullopt;
    return *segments > *sections ? *segments : *sections;
}

std::optional<uint64_t> ownImageEnd() {
    const ElfW(Ehdr)& h = __ehdr_start;
    const std::optional<uint64_t> headers = tableEnd(h.e_phoff, h.e_phnum, h.e_phentsize);
    if (!headers) return std::nullopt;
    return elfImageEnd(reinterpret_cast<const unsigned char*>(&h), *headers);
}

long findTailMarker(FILE* stream, const unsigned char* marker, std::optional<uint64_t> imageEnd) {
    if (imageEnd && markerAt(stream, *imageEnd, marker, kTailMarkerLength)) {
        return static_cast<long>(*imageEnd + kTailMarkerLength);
    }
    return scanFromStart(stream, marker, kTailMarkerLength, "Tail",
                         imageEnd ? "The tail marker does not follow the program image"
                                  : "Where the program image ends is not known");
}

long findParamsMarker(FILE* stream, const unsigned char* marker) {
    uint64_t afterMarker = 0;
    if (paramsBlockEndsFile(stream, marker, afterMarker)) return static_cast<long>(afterMarker);
    return scanFromStart(stream, marker, kParamsMarkerLength, "Params", "The Params block does not end the file");
}
