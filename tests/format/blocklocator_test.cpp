#include "format/blocklocator.h"

#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/handles.h"
#include "format/constants.h"
#include "format/markers.h"
#include "format/streamutils.h"
#include "tests/support/testsupport.h"

using namespace std::string_literals;
using ravel::test::CaptureStdout;
using ravel::test::contains;
using ravel::test::readFile;
using ravel::test::runProgram;
using ravel::test::TempDir;
using ravel::test::writeFile;

namespace {

std::string tailMarker() {
    const MallocPtr<unsigned char> marker(allocAndInitMarker());
    return std::string(reinterpret_cast<const char*>(marker.get()), kTailMarkerLength);
}

std::string paramsMarker() {
    unsigned char marker[kParamsMarkerLength];
    initParamsMarker(marker);
    return std::string(reinterpret_cast<const char*>(marker), kParamsMarkerLength);
}

const unsigned char* bytesOf(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::optional<uint64_t> imageEndOf(const std::string& image) { return elfImageEnd(bytesOf(image), image.size()); }

// A package's pieces in file order; each test case changes one of them.
struct Pieces {
    std::string image;
    std::string afterImage{};                       // bytes between the image and the tail marker
    std::string entries = "Tail fields\0entries"s;  // Tail block and entries
    std::string params = "1\0name\0value\0"s;       // the Params block's content
    size_t paramsBlockSize = kParamsBlockSize;
    size_t closingKept = kParamsMarkerLength;       // bytes of the closing marker written
    std::string trailing{};                         // bytes after the closing marker

    std::string bytes() const {
        const std::string params = paramsMarker();
        std::string block = this->params;
        block.resize(paramsBlockSize, '\0');
        const std::string closing(params.rbegin(), params.rend());
        return image + afterImage + tailMarker() + entries + params + block + closing.substr(0, closingKept) +
               trailing;
    }
};

// Where a marker is found, the stream's position after it, and the log.
struct Found {
    long consumed;
    long position;
    std::string log;
};

template <typename Find>
Found findIn(const std::string& path, Find find) {
    FilePtr f(fopen(path.c_str(), "rb"));
    EXPECT_TRUE(f);
    CaptureStdout capture;
    const long consumed = find(f.get());
    const long position = static_cast<long>(ftello(f.get()));
    return {consumed, position, capture.take()};
}

Found scanned(const std::string& path, const std::string& marker, const char* name) {
    return findIn(path, [&](FILE* f) {
        return scanToMarker(f, bytesOf(marker), static_cast<int>(marker.size()), name);
    });
}

// The launcher image of these tests: a small ELF program of this machine.
std::string smallImage() { return readFile("/bin/true"); }

// The image with one more section, added by objcopy.
std::string imageWithExtraSection(const TempDir& dir) {
    writeFile(dir.sub("in"), smallImage());
    writeFile(dir.sub("section"), std::string(5000, 'S'));
    const auto r = runProgram({"/usr/bin/objcopy", "--add-section", ".extra=" + dir.sub("section"), dir.sub("in"),
                               dir.sub("out")});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return readFile(dir.sub("out"));
}

}  // namespace

// Every package in which each marker occurs once: where the fixed places
// hold, they are taken without a scan; where not, the scan decides and a line
// says so. Either way the result is the scan's.
TEST(BlockLocator, AgreesWithTheScan) {
    TempDir dir;
    struct Case {
        const char* name;
        Pieces pieces;
        bool knownImageEnd;
        const char* tailFallback;    // the line when the tail marker is scanned for, or nullptr
        const char* paramsFallback;  // likewise for the params marker
    };
    Pieces normal{smallImage()};
    Pieces extraSection{imageWithExtraSection(dir)};
    Pieces trailingImageBytes{smallImage(), "junk after the image"};
    Pieces bytesAfterClosing = normal;
    bytesAfterClosing.trailing = "signature appended later";
    Pieces truncatedClosing = normal;
    truncatedClosing.closingKept = 20;
    Pieces shortBlock = normal;
    shortBlock.paramsBlockSize = 1000;
    Pieces longBlock = normal;
    longBlock.paramsBlockSize = kParamsBlockSize + 1;
    Pieces tiny{"not an image"};
    tiny.paramsBlockSize = 100;
    const char* const kNotAfterImage = "[Extractor] The tail marker does not follow the program image: scanning the "
                                       "file for the Tail marker\n";
    const char* const kImageEndUnknown =
        "[Extractor] Where the program image ends is not known: scanning the file for the Tail marker\n";
    const char* const kNotAtEnd =
        "[Extractor] The Params block does not end the file: scanning the file for the Params marker\n";
    const std::vector<Case> cases = {
        {"normal", normal, true, nullptr, nullptr},
        {"image with an extra ELF section", extraSection, true, nullptr, nullptr},
        {"bytes between image and tail marker", trailingImageBytes, true, kNotAfterImage, nullptr},
        {"image end not known", normal, false, kImageEndUnknown, nullptr},
        {"bytes after the closing marker", bytesAfterClosing, true, nullptr, kNotAtEnd},
        {"truncated closing marker", truncatedClosing, true, nullptr, kNotAtEnd},
        {"Params block shorter than its size", shortBlock, true, nullptr, kNotAtEnd},
        {"Params block longer than its size", longBlock, true, nullptr, kNotAtEnd},
        {"file smaller than a Params block", tiny, false, kImageEndUnknown, kNotAtEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.sub("package");
        writeFile(path, c.pieces.bytes());
        const std::optional<uint64_t> imageEnd = c.knownImageEnd ? imageEndOf(c.pieces.image) : std::nullopt;
        if (c.knownImageEnd) {
            ASSERT_TRUE(imageEnd);
        }

        const Found tail = findIn(path, [&](FILE* f) { return findTailMarker(f, bytesOf(tailMarker()), imageEnd); });
        const Found tailScan = scanned(path, tailMarker(), "Tail");
        ASSERT_GT(tailScan.consumed, 0);
        EXPECT_EQ(tail.consumed, tailScan.consumed);
        EXPECT_EQ(tail.position, tailScan.position);
        EXPECT_TRUE(c.tailFallback ? contains(tail.log, c.tailFallback) : tail.log.empty()) << tail.log;

        const Found params = findIn(path, [&](FILE* f) { return findParamsMarker(f, bytesOf(paramsMarker())); });
        const Found paramsScan = scanned(path, paramsMarker(), "Params");
        ASSERT_GT(paramsScan.consumed, 0);
        EXPECT_EQ(params.consumed, paramsScan.consumed);
        EXPECT_EQ(params.position, paramsScan.position);
        EXPECT_TRUE(c.paramsFallback ? contains(params.log, c.paramsFallback) : params.log.empty()) << params.log;
    }
}

// A missing marker is reported as the scan reports it, after the line that
// says why the scan ran.
TEST(BlockLocator, MissingMarkersFailAsTheScanDoes) {
    TempDir dir;
    const std::string path = dir.sub("package");
    writeFile(path, smallImage() + "no markers at all");
    const Found tail = findIn(path, [&](FILE* f) {
        return findTailMarker(f, bytesOf(tailMarker()), imageEndOf(smallImage()));
    });
    EXPECT_EQ(tail.consumed, -1);
    EXPECT_TRUE(contains(tail.log, "Could not find marker: Tail\n")) << tail.log;
    const Found params = findIn(path, [&](FILE* f) { return findParamsMarker(f, bytesOf(paramsMarker())); });
    EXPECT_EQ(params.consumed, -1);
    EXPECT_TRUE(contains(params.log, "Could not find marker: Params\n")) << params.log;
}

// Packages that break the format's rule. A params marker inside an entry
// would stop the scan there; the block at the end of the file is taken. A
// byte before a marker that starts a partial match hides the marker from the
// scan (it does not try that byte again); its fixed place still finds it.
TEST(BlockLocator, FixedPlacesWinWhereTheScanIsMisled) {
    TempDir dir;
    const std::string path = dir.sub("package");

    Pieces markerInEntry{smallImage()};
    markerInEntry.entries = "fields\0entry holds "s + paramsMarker() + "1\0inner\0pair\0"s;
    writeFile(path, markerInEntry.bytes());
    const Found params = findIn(path, [&](FILE* f) { return findParamsMarker(f, bytesOf(paramsMarker())); });
    const std::string bytes = markerInEntry.bytes();
    const long blockAtEnd = static_cast<long>(bytes.size() - kParamsMarkerLength - kParamsBlockSize);
    EXPECT_EQ(params.consumed, blockAtEnd);
    EXPECT_LT(scanned(path, paramsMarker(), "Params").consumed, blockAtEnd);

    Pieces hidden{smallImage()};
    hidden.entries = "fields\0entry ending in the marker's first byte "s + paramsMarker().substr(0, 1);
    writeFile(path, hidden.bytes());
    const Found found = findIn(path, [&](FILE* f) { return findParamsMarker(f, bytesOf(paramsMarker())); });
    EXPECT_EQ(found.consumed, static_cast<long>(hidden.bytes().size() - kParamsMarkerLength - kParamsBlockSize));
    EXPECT_EQ(found.log, "");
}

// The image end from ELF headers: the later of the section header table's
// end and the last segment's end; none for anything that is not a whole
// header of this machine's kind.
TEST(BlockLocator, ImageEndFromElfHeaders) {
    const std::string image = smallImage();
    ASSERT_EQ(imageEndOf(image), std::optional<uint64_t>(image.size()));
    EXPECT_EQ(imageEndOf(image + "trailing"), std::optional<uint64_t>(image.size()));

    ElfW(Ehdr) h;
    memcpy(&h, image.data(), sizeof h);
    const auto withHeader = [&](auto change) {
        ElfW(Ehdr) changed = h;
        change(changed);
        std::string bytes = image;
        memcpy(bytes.data(), &changed, sizeof changed);
        return bytes;
    };
    // No section headers: the segments alone decide.
    const std::optional<uint64_t> segmentsOnly = imageEndOf(withHeader([](ElfW(Ehdr)& e) { e.e_shnum = 0; }));
    ASSERT_TRUE(segmentsOnly);
    EXPECT_LT(*segmentsOnly, image.size());
    // A section table said to lie further out moves the end there.
    EXPECT_EQ(imageEndOf(withHeader([](ElfW(Ehdr)& e) { e.e_shoff += 4096; })),
              std::optional<uint64_t>(image.size() + 4096));

    struct Bad {
        const char* name;
        std::string bytes;
    };
    const std::vector<Bad> bad = {
        {"empty", ""},
        {"header cut short", image.substr(0, sizeof h - 1)},
        {"program headers cut short", image.substr(0, h.e_phoff + 1)},
        {"not ELF", withHeader([](ElfW(Ehdr)& e) { e.e_ident[EI_MAG1] = 'X'; })},
        {"other class", withHeader([](ElfW(Ehdr)& e) {
             e.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
         })},
        {"other byte order", withHeader([](ElfW(Ehdr)& e) {
             e.e_ident[EI_DATA] = e.e_ident[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
         })},
        {"odd program header size", withHeader([](ElfW(Ehdr)& e) { e.e_phentsize += 1; })},
        {"odd section header size", withHeader([](ElfW(Ehdr)& e) { e.e_shentsize += 1; })},
        {"section table beyond any size", withHeader([](ElfW(Ehdr)& e) { e.e_shoff = ~decltype(e.e_shoff){0}; })},
        {"program headers beyond any size",
         withHeader([](ElfW(Ehdr)& e) { e.e_phoff = ~decltype(e.e_phoff){0} - 8; })},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(elfImageEnd(bytesOf(b.bytes), b.bytes.size()), std::nullopt);
    }
}

// The running program's own headers give its file's size (a program with
// nothing appended).
TEST(BlockLocator, OwnImageEndIsTheProgramFilesEnd) {
    const std::optional<uint64_t> end = ownImageEnd();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, readFile("/proc/self/exe").size());
}
