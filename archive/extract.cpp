#include "archive/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fileops.h"
#include "archive/lzmastep.h"
#include "archive/rangehash.h"
#include "common/handles.h"
#include "common/limits.h"
#include "common/log.h"
#include "common/safefile.h"
#include "common/utils.h"
#include "common/spawner.h"
#include "format/streamutils.h"

namespace {

// All entry content passes through here; the nested extractArchive call only
// starts once the outer entry's content is fully written, so one buffer does.
unsigned char archive_buffer[kArchiveBufferSize];

using Text = MallocPtr<char>;

constexpr size_t kSpecialPrefixLen = sizeof(kSpecialBlockPrefix) - 1;
constexpr int kSignatureCheckHexSize = 4096;
constexpr char kAsterisks[] =
    "***********************************************************************\n";

// Logs why the entry cannot be extracted: the run is to end with exit code 1.
Failure refuseEntry(const char* why, const char* path) {
    logError("[ExtractArchiveFile] %s: %s\n", why, path);
    return Failure{1};
}

bool endsWith(const char* text, const char* suffix) {
    const size_t n = strlen(text);
    const size_t m = strlen(suffix);
    return n >= m && memcmp(text + n - m, suffix, m) == 0;
}

bool pathExists(const char* path) {
    struct stat st{};
    return stat(path, &st) == 0;
}

// ---------------------------------------------------------------------------
// Entry headers, shared by the extraction and the check walk, so that both
// read an archive the same way and refuse the same things.

struct EntryStart {
    long type = 0;
    Text path;  // none at the end of the entries
    bool atEnd() const { return !path; }
};

// Leaves entry at its end when there are no more entries (an empty type
// field or the end of the stream).
Status readEntryStart(FILE* stream, EntryStart& entry) {
    Text typeText(readString(stream, "Archive File Type", kTextFieldSize));
    if (!typeText || typeText.get()[0] == '\0') return Status();
    entry.type = atol(typeText.get());
    entry.path.reset(readString(stream, "Archive File Path", kTextFieldSize));
    if (!entry.path) return refuseEntry("Out of memory reading the path of an entry of type", typeText.get());
    toNativePath(entry.path.get());
    return Status();
}

bool isSignatureBlock(const EntryStart& entry) {
    return entry.type != kEntryFolder && strcmp(entry.path.get(), kSignatureBlockName) == 0;
}

bool isSpecialBlock(const char* path) {
    return strlen(path) >= kSpecialPrefixLen && memcmp(path, kSpecialBlockPrefix, kSpecialPrefixLen) == 0;
}

// An absolute path, or one with a ".." component, would let an archive write
// anywhere the launcher may (an all-users install runs as root).
bool staysInside(const char* path) {
    if (path[0] == '/') return false;
    for (const char* part = path;;) {
        const char* slash = strchr(part, '/');
        const size_t len = slash != nullptr ? static_cast<size_t>(slash - part) : strlen(part);
        if (len == 2 && part[0] == '.' && part[1] == '.') return false;
        if (slash == nullptr) return true;
        part = slash + 1;
    }
}

// Everything that would make an entry unsafe or impossible to extract is
// refused before anything is written for it.
Status requireUsableEntry(const EntryStart& entry, const char* unpack200, bool signatureAllowed) {
    const char* path = entry.path.get();
    if (!staysInside(path)) return refuseEntry("Refusing an entry path outside the destination folder", path);
    if (isSignatureBlock(entry)) {
        if (!signatureAllowed) return refuseEntry("A signature block cannot stand among top-level entries", path);
        return Status();
    }
    if (entry.type == kEntryPack200 && unpack200 == nullptr)
        return refuseEntry("A pack200 entry needs unpack200, and none was given for", path);
    return Status();
}

// The length is a signed 32-bit count; anything else cannot come from a
// well-formed archive and must not drive a copy loop.
Result<long> readEntryLength(FILE* stream, const char* path) {
    const long length = readInt(stream, "Archive File Length");
    if (length < 0 || length > INT32_MAX) {
        logError("[ExtractArchiveFile] Invalid length %ld of entry %s\n", length, path);
        return Failure{1};
    }
    return length;
}

// When the stream is a file, content that ends before its declared length
// fails the entry before anything is written for it. (A pipe cannot tell;
// writeContent then stops at the end of the stream.)
Status requireContent(FILE* stream, long length, const char* path) {
    struct stat st {};
    const off_t at = ftello(stream);
    if (at < 0 || fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return Status();
    if (length > st.st_size - at) return refuseEntry("The archive ends inside the content of", path);
    return Status();
}

// ---------------------------------------------------------------------------
// Writing one entry

Status appendSuffix(char* outPath, const char* suffix, const char* path) {
    const size_t n = strlen(outPath);
    const size_t m = strlen(suffix);
    if (n + m + 1 > kPathMax) return refuseEntry("Path too long", path);
    memcpy(outPath + n, suffix, m + 1);
    return Status();
}

// Where an entry lands (finalPath) and where its content is written first
// (outPath: a pack200 entry's gets ".p2" until unpack200 has made the file).
struct EntryPaths {
    char finalPath[kPathMax];
    char outPath[kPathMax];
};

Status formEntryPaths(const char* destFolder, const EntryStart& entry, EntryPaths& paths) {
    const char* path = entry.path.get();
    if (setPath(paths.finalPath, destFolder, path) == nullptr) return Failure{1};
    if (setPath(paths.outPath, destFolder, path) == nullptr) return Failure{1};
    if (entry.type == kEntryPack200) return appendSuffix(paths.outPath, ".p2", path);
    return Status();
}

// Creates the folders along the entry path inside the destination, outermost
// first; the last component is the entry's own business. pathStart is where
// the entry path begins inside finalPath.
void makeParentFolders(const char* finalPath, size_t pathStart) {
    char prefix[kPathMax];
    snprintf(prefix, sizeof prefix, "%s", finalPath);
    for (size_t i = pathStart; prefix[i] != '\0'; ++i) {
        if (prefix[i] != '/') continue;
        prefix[i] = '\0';
        makeDir(prefix);
        prefix[i] = '/';
    }
}

Failure abandonOutput(FilePtr& out, const char* outPath, const char* why, const char* path) {
    out.reset();
    removeFileSafely(outPath);
    return refuseEntry(why, path);
}

// Streams length bytes of content from the archive into outPath.
Status writeContent(FILE* stream, const char* outPath, const char* path, long length) {
    // Created afresh: whatever had the name before, a planted link
    // included, is replaced rather than written through.
    FilePtr out(openFileReplacing(outPath));
    const int openError = errno;
    logMessage("\t[ExtractArchiveFile] Extracting to %s\n", outPath);
    if (!out) {
        logMessage("\t[ExtractArchiveFile] *************************** Unable to extract archive file %s (%ld), "
                   "unable to open file for writing\n",
                   path, length);
        logMessage("\t[ExtractArchiveFile] Reason: %s\n", strerror(openError));
        return Failure{1};
    }
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        const size_t want = left < kArchiveBufferSize ? left : kArchiveBufferSize;
        const size_t got = fread(archive_buffer, 1, want, stream);
        if (got > 0 && fwrite(archive_buffer, 1, got, out.get()) != got)
            return abandonOutput(out, outPath, "Unable to write the content of", path);
        if (got < want) return abandonOutput(out, outPath, "The archive ends inside the content of", path);
        left -= got;
    }
    if (!closeChecked(out)) {
        removeFileSafely(outPath);
        return refuseEntry("Unable to write the content of", path);
    }
    return Status();
}

// Runs tool with the two arguments and waits; its status. Fails when no
// spawner could be made (logged by the spawner).
Result<int> runTool(const char* tool, const char* a, const char* b) {
    UniqueSpawner spawner = makeSpawner();
    if (!spawner) return Failure{1};
    setSpawnerExe(spawner.get(), tool);
    addSpawnerArg(spawner.get(), a);
    addSpawnerArg(spawner.get(), b);
    return runSpawnerAndWait(spawner.get());
}

// A leftover from an earlier run must not pass for this run's output.
Status unpackPack200(const char* unpack200, const char* packedPath, const char* finalPath) {
    removeFileSafely(finalPath);
    // Its exit code says nothing dependable; the output file does.
    if (Result<int> ran = runTool(unpack200, packedPath, finalPath); !ran) return ran.status();
    if (!doesFileExist(finalPath)) {
        logMessage("\t[ExtractArchiveFile] ERROR: unpack200 (%s) does not exist!\n", finalPath);
        return Failure{101};
    }
    removeFileSafely(packedPath);
    return Status();
}

// Decompresses outPath (ending in ".l2") to the same name without ".l2" and
// makes outPath that name; followed receives the output as it was followed.
Status decompressL2(const char* lzmaTool, char* outPath, FollowedOutput& followed) {
    logMessage("\t[ExtractArchiveFile] Requires un-LZMA\n");
    char lzmaOut[kPathMax];
    snprintf(lzmaOut, sizeof lzmaOut, "%.*s", static_cast<int>(strlen(outPath) - 3), outPath);
    removeFileSafely(lzmaOut);
    char startLine[kPathMax + 64];
    snprintf(startLine, sizeof startLine, "\t[ExtractArchiveFile] Created outpath %s and spawning\n", lzmaOut);
    const int status = runLzmaTool(lzmaTool, outPath, lzmaOut, startLine, followed);
    if (status == kLzmaNoSpawner) return Failure{1};
    // Going on after a failed decompression would extract garbage, or
    // nothing, and call that a success.
    if (status != 0 || !pathExists(lzmaOut)) {
        logError("[ExtractArchiveFile] The LZMA tool failed on %s (exit code %d)\n", outPath, status);
        return Failure{1};
    }
    removeFileSafely(outPath);
    snprintf(outPath, kPathMax, "%s", lzmaOut);
    logMessage("\t[ExtractArchiveFile] Finished decompressing\n");
    return Status();
}

// The top-level suffix steps: ".l2" is decompressed, ".p2" extracted.
Result<int> postProcessTopLevel(const char* lzmaTool, const char* unpack200, char* outPath,
                                const char* destFolder, Rsa_key* key) {
    FollowedOutput followed;
    if (strlen(outPath) <= 3) {
        logMessage("\t[ExtractArchiveFile] Path to file too short to check for LZMA\n");
    } else if (endsWith(outPath, ".l2")) {
        if (Status decompressed = decompressL2(lzmaTool, outPath, followed); !decompressed)
            return decompressed.failure();
    }
    if (strlen(outPath) <= 3 || !endsWith(outPath, ".p2")) return kExtractOk;
    logMessage("\t[ExtractArchiveFile] Starting un-p2Archiving\n");
    Result<int> result = extractArchive(unpack200, outPath, destFolder, key, followed);
    if (result) logMessage("\t[ExtractArchiveFile] Finished un-archiving\n");
    return result;
}

void readSignatureFields(FILE* stream, long* sigOffset, char** sigText) {
    *sigOffset = readInt(stream, "Signature Length");
    free(*sigText);
    *sigText = readString(stream, "Signature Hex", kSignatureHexFieldSize);
}

// A file entry: its content written to paths.outPath (a pack200 entry's
// unpacked, outPath then naming the file). False for the signature block,
// whose fields are read instead. An entry that fails must not leave folders
// behind: its length, and that the content is there, are checked before
// anything is made.
Result<bool> writeFileEntry(const EntryStart& entry, EntryPaths& paths, FILE* stream, const char* unpack200,
                            long* sigOffset, char** sigText) {
    const char* path = entry.path.get();
    const Result<long> length = readEntryLength(stream, path);
    if (!length) return length.failure();
    if (Status present = requireContent(stream, length.value(), path); !present) return present.failure();
    makeParentFolders(paths.finalPath, strlen(paths.finalPath) - strlen(path));
    if (isSpecialBlock(path)) {
        logMessage("[ExtractArchiveFile] Found special block %s\n", path);
        if (isSignatureBlock(entry)) {
            logMessage("[ExtractArchiveFile] Found signature block %s\n", path + kSpecialPrefixLen);
            readSignatureFields(stream, sigOffset, sigText);
            return false;
        }
    }
    if (Status written = writeContent(stream, paths.outPath, path, length.value()); !written)
        return written.failure();
    chmodR755(paths.outPath);
    if (entry.type != kEntryPack200) return true;
    if (Status unpacked = unpackPack200(unpack200, paths.outPath, paths.finalPath); !unpacked)
        return unpacked.failure();
    snprintf(paths.outPath, sizeof paths.outPath, "%s", paths.finalPath);
    return true;
}

// ---------------------------------------------------------------------------
// Checking a p2 archive before anything of it is written

struct SignatureBlock {
    bool found = false;
    long start = -1;           // where the block really begins
    long declaredOffset = -1;  // its "Signature Length" field
    Text hex;
};

long fileSize(FILE* f) {
    struct stat st{};
    return fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

Status skipContent(FILE* f, long length, long size, const char* path) {
    const long at = ftell(f);
    if (at < 0 || size < 0 || length > size - at || fseek(f, length, SEEK_CUR) != 0) {
        logError("[ExtractArchive] The archive ends inside the content of %s\n", path);
        return Failure{1};
    }
    return Status();
}

// Walks the entry headers, skipping content and writing nothing. Refuses
// what extraction would refuse, so that a malformed archive fails before its
// first file is written. block.found tells whether a signature block was
// found.
Status findSignatureBlock(FILE* f, const char* unpack200, SignatureBlock& block) {
    const long size = fileSize(f);
    for (;;) {
        const long start = ftell(f);
        EntryStart entry;
        if (Status read = readEntryStart(f, entry); !read || entry.atEnd()) return read;
        if (Status usable = requireUsableEntry(entry, unpack200, true); !usable) return usable;
        if (entry.type == kEntryFolder) continue;
        const Result<long> length = readEntryLength(f, entry.path.get());
        if (!length) return length.status();
        if (isSignatureBlock(entry)) {
            block.found = true;
            block.start = start;
            block.declaredOffset = readInt(f, "Signature Length");
            block.hex.reset(readString(f, "Signature Hex", kSignatureHexFieldSize));
            return Status();
        }
        if (Status skipped = skipContent(f, length.value(), size, entry.path.get()); !skipped) return skipped;
    }
}

// Re-reads the block at its declared offset. Every mismatch is logged; any
// of them fails the check, since bytes between the signed range and the
// block would otherwise be extracted unsigned.
bool recheckSignatureBlock(FILE* f, const SignatureBlock& block, Text& hex) {
    if (block.declaredOffset < 0 || fseek(f, block.declaredOffset, SEEK_SET) != 0) {
        logMessage("[ExtractArchive] Archive INVALID.  Archive signature did not match place in file (len mismatch)\n");
        return false;
    }
    bool consistent = block.declaredOffset == block.start;
    if (!consistent) {
        logMessage("[ExtractArchive] Archive INVALID.  Archive signature did not match place in file (len mismatch)\n");
    }
    readInt(f, "Signature Check File Type");
    Text name(readString(f, "Signature Check ASB name", kTextFieldSize));
    if (!name || strcmp(name.get(), kSignatureBlockName) != 0) {
        logMessage("[ExtractArchive] Archive INVALID.  Archive signature did not match place in file (asb name mismatch)\n");
        consistent = false;
    }
    readInt(f, "ASB Length");
    if (readInt(f, "Signature Length") != block.declaredOffset) {
        logMessage("[ExtractArchive] Archive INVALID.  Archive signature did not match place in file (len mismatch)\n");
        consistent = false;
    }
    hex.reset(readString(f, "Signature Hex", kSignatureCheckHexSize));
    if (!hex || !block.hex || strcmp(hex.get(), block.hex.get()) != 0) {
        logMessage("[ExtractArchive] Archive INVALID.  Archive signature did not match place in file (sig mismatch)\n");
        consistent = false;
    }
    return consistent && hex;
}

// The mixed digest of the first length bytes (digest holds 64), or false.
// head is the hash begun while the LZMA tool wrote the file, or nullptr. A
// file that ends inside the range fails.
Result<bool> hashSignedRange(FILE* f, long length, unsigned char* digest, GrowingFileHash* head) {
    logMessage("[ExtractArchive] Starting hash...\n");
    logMessage("[ExtractArchive] Seeking to start of data...\n");
    fflush(f);
    if (fseek(f, 0, SEEK_SET) != 0) {
        logMessage("[ExtractArchive] fseek() Error?!\n");
        return false;
    }
    logMessage("[ExtractArhive] At start of file.\n");
    const RangeHashResult hashed =
        head != nullptr ? head->finish(length, digest) : mixedDigestOfRange(fileno(f), length, digest);
    switch (hashed) {
        case RangeHashResult::ok:
            logMessage("[ExtractArchive] Completed hash\n");
            return true;
        case RangeHashResult::shortFile:
            logError("[ExtractArchive] The archive ends inside its signed range (%ld bytes)\n", length);
            return Failure{1};
        case RangeHashResult::hashFailed:
            break;
    }
    logMessage("[ExtractArchive] Hashing the archive failed\n");
    return false;
}

Result<bool> verifyArchive(FILE* f, const SignatureBlock& block, Rsa_key* key, GrowingFileHash* head) {
    // The hash buffers belong to the range hash (one per half).
    logMessage("[ExtractArchive] Pre-Alloc\n");
    logMessage("[ExtractArchive] Post-Alloc\n");
    Text hex;
    if (!recheckSignatureBlock(f, block, hex)) return false;
    const int capacity = static_cast<int>(strlen(hex.get()) / 2 + 2);
    MallocPtr<unsigned char> sig(static_cast<unsigned char*>(calloc(static_cast<size_t>(capacity), 1)));
    if (!sig) return false;
    const int sigLen = hexToBytes(sig.get(), capacity, hex.get());
    logMessage("[ExtractArchive] Produced a signature of length %d\n", sigLen);
    unsigned char digest[kMixedDigestSize];
    const Result<bool> hashed = hashSignedRange(f, block.declaredOffset, digest, head);
    if (!hashed || !hashed.value()) return hashed;
    char digestHex[kMixedDigestSize + 1];
    bytesToHex(digestHex, digest, kMixedDigestSize / 2);
    logMessage("[ExtractArchive] Produced hash: %s\n", digestHex);
    if (key == nullptr) logMessage("[ExtractArchive] No public key to check the signature with.\n");
    if (!verifySignature(sig.get(), static_cast<unsigned long>(sigLen), digest, key)) return false;
    logMessage("[ExtractArchive] Archive signature verified.\n");
    return true;
}

// Other components may have put files into the folder as well; the whole
// update is disregarded.
void disregardUpdate(const char* destFolder) {
    logMessage(kAsterisks);
    logMessage("[ExtractArchive] ERROR - unable to verify signature of hash of archive.\n");
    logMessage("[ExtractArchive] Ravelkit will disregard this update.\n");
    deleteFolder(destFolder);
    logMessage(kAsterisks);
}

// Whether the archive may be extracted.
Result<bool> checkArchive(FILE* f, const char* unpack200, Rsa_key* key, GrowingFileHash* head) {
    SignatureBlock block;
    if (Status walked = findSignatureBlock(f, unpack200, block); !walked) return walked.failure();
    if (block.found) return verifyArchive(f, block, key, head);
    if (key != nullptr) {
        logMessage("[ExtractArchive] Archive has no signature block.\n");
        return false;
    }
    logMessage("[ExtractArchive] WARNING: archive has no signature block and there is no public key; "
               "accepted unverified.\n");
    return true;
}

// Nobody but this user can write the file: theirs, not writable by group or
// others, and no second name (a hard link elsewhere) through which it could
// be written.
bool isPrivateFile(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1;
}

// A new file without a name, in the archive's folder, that only this user
// can open: O_TMPFILE where the file system has it, else a fresh name that is
// removed at once.
UniqueFd namelessFileBeside(const char* archivePath) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(archivePath, &leaf);
    if (!parent) return parent;
    UniqueFd fd(openat(parent.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    char name[kPathMax];
    if (!freshSiblingName(name, archivePath)) return UniqueFd();
    const char* nameLeaf = strrchr(name, '/') != nullptr ? strrchr(name, '/') + 1 : name;
    fd.reset(openat(parent.get(), nameLeaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) unlinkat(parent.get(), nameLeaf, 0);
    return fd;
}

// Copies the whole open archive into a private file and returns that one,
// rewound; nullptr when it cannot be made.
FilePtr privateCopyOf(FILE* archive, const char* archivePath) {
    UniqueFd copy = namelessFileBeside(archivePath);
    if (!copy) return FilePtr();
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(fileno(archive), archive_buffer, kArchiveBufferSize, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FilePtr();
        if (got == 0) break;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = write(copy.get(), archive_buffer + put, static_cast<size_t>(got - put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return FilePtr();
            put += n;
        }
        at += got;
    }
    if (lseek(copy.get(), 0, SEEK_SET) != 0) return FilePtr();
    return streamOver(std::move(copy), "rb");
}

// The bytes that are checked must be the bytes that are extracted. An
// archive file that someone else could still write (it is not this user's,
// others may write it, or it has a second name) is copied first, and the
// private copy is checked and extracted.
Result<FilePtr> keepPrivate(FilePtr archive, const char* archivePath, FollowedOutput& followed) {
    if (isPrivateFile(fileno(archive.get()))) return archive;
    logMessage("[ExtractArchive] %s can be changed by others: checking and extracting a private copy\n",
               archivePath);
    // What the helpers hashed while it was written is not to be relied on.
    followed.clear();
    FilePtr copy = privateCopyOf(archive.get(), archivePath);
    if (!copy) {
        logError("[ExtractArchive] Unable to make a private copy of %s: %s\n", archivePath, strerror(errno));
        return Failure{1};
    }
    return copy;
}

// The file that was followed while the LZMA tool wrote it, when there is one:
// its hash is already under way.
Result<FilePtr> openArchive(const char* archivePath, FollowedOutput& followed) {
    if (followed.following()) {
        // A descriptor of its own: the hash keeps reading through the
        // followed one, whenever the stream is closed.
        FilePtr f = streamOver(UniqueFd(fcntl(followed.fd(), F_DUPFD_CLOEXEC, 0)), "rb");
        if (f) return keepPrivate(std::move(f), archivePath, followed);
        followed.clear();
    }
    FilePtr f(fopen(archivePath, "rb"));
    if (!f) {
        logMessage("[ExtractArchive] Failed to extract archive - couldn't open file %s\n", archivePath);
        return Failure{1};
    }
    return keepPrivate(std::move(f), archivePath, followed);
}

Status extractEntries(FILE* f, const char* unpack200, const char* destFolder, Rsa_key* key) {
    long sigOffset = -1;
    char* sigText = nullptr;
    Result<int> step = kExtractOk;
    while (step && step.value() == kExtractOk)
        step = extractArchiveFileCheckSignature(nullptr, unpack200, destFolder, f, &sigOffset, &sigText, key);
    free(sigText);
    if (!step) return step.status();
    logMessage("[ExtractArchive] Done extracting archive.\n");
    return Status();
}

Result<MallocPtr<char>> allocToolPath(const char* runtimeFolder, const char* tool, bool trace) {
    MallocPtr<char> path(static_cast<char*>(calloc(kPathMax, 1)));
    if (!path) {
        logError("[ExtractArchive] Out of memory locating %s\n", tool);
        return Failure{1};
    }
    if (trace) printf("[Locating UP200] %s\n", runtimeFolder);
    if (setPath(path.get(), runtimeFolder, "bin") == nullptr) return Failure{1};
    if (trace) printf("[Locating UP200] %s\n", path.get());
    if (pathcat(path.get(), tool) == nullptr) return Failure{1};
    if (chmodNoFollow(path.get(), 0777) != 0) logError("Error setting %s to executable!\n", tool);
    if (trace) printf("[Locating UP200] Result is %s\n", path.get());
    fflush(stdout);
    return path;
}

}  // namespace

Result<int> extractArchiveFileCheckSignature(const char* lzmaTool, const char* unpack200, const char* destFolder,
                                             FILE* stream, long* sigOffset, char** sigText, Rsa_key* key) {
    if (*sigOffset != -1) return kExtractEnd;
    EntryStart entry;
    if (Status read = readEntryStart(stream, entry); !read) return read.failure();
    if (entry.atEnd()) return kExtractEnd;
    const char* path = entry.path.get();
    logMessage("[ExtractArchiveFile] Extracting %s (::%ld)\n", path, entry.type);
    if (Status usable = requireUsableEntry(entry, unpack200, sigText != nullptr); !usable) return usable.failure();
    EntryPaths paths;
    if (Status formed = formEntryPaths(destFolder, entry, paths); !formed) return formed.failure();
    if (entry.type == kEntryFolder) {
        makeParentFolders(paths.finalPath, strlen(paths.finalPath) - strlen(path));
        makeDir(paths.outPath);
        logMessage("\t[ExtractArchiveFile] Created folder %s\n", paths.outPath);
        return kExtractOk;
    }
    const Result<bool> written = writeFileEntry(entry, paths, stream, unpack200, sigOffset, sigText);
    if (!written) return written.failure();
    if (!written.value()) return kExtractEnd;
    if (lzmaTool == nullptr) return kExtractOk;
    return postProcessTopLevel(lzmaTool, unpack200, paths.outPath, destFolder, key);
}

Result<int> extractArchiveFileIgnoreSignature(const char* lzmaTool, const char* unpack200, const char* destFolder,
                                              FILE* stream, Rsa_key* key) {
    long sigOffset = -1;
    return extractArchiveFileCheckSignature(lzmaTool, unpack200, destFolder, stream, &sigOffset, nullptr, key);
}

Result<int> extractArchive(const char* unpack200, const char* archivePath, const char* destFolder, Rsa_key* key) {
    FollowedOutput none;
    return extractArchive(unpack200, archivePath, destFolder, key, none);
}

Result<int> extractArchive(const char* unpack200, const char* archivePath, const char* destFolder, Rsa_key* key,
                           FollowedOutput& followed) {
    logMessage("[ExtractArchive] Extracting archive %s into %s\n", archivePath, destFolder);
    Result<FilePtr> archive = openArchive(archivePath, followed);
    if (!archive) return archive.failure();
    const Result<bool> checked = checkArchive(archive->get(), unpack200, key, followed.hash());
    followed.clear();  // a check that ended before the hash leaves nothing running
    if (!checked) return checked.failure();
    const bool accepted = checked.value();
    if (accepted) {
        rewind(archive->get());
        if (Status extracted = extractEntries(archive->get(), unpack200, destFolder, key); !extracted)
            return extracted.failure();
    }
    archive->reset();
    if (!accepted) disregardUpdate(destFolder);
    removeFileSafely(archivePath);
    return accepted ? kExtractOk : kExtractUnverified;
}

Result<MallocPtr<char>> getUnpack200Executable(const char* runtimeFolder) {
    return allocToolPath(runtimeFolder, "unpack200", true);
}

Result<MallocPtr<char>> getJavaExecutable(const char* runtimeFolder) {
    return allocToolPath(runtimeFolder, "java", false);
}
