// Extracting archive entries: top-level entries of the wrapper tail, and
// signed p2 archives (a file made of entries, closed by a signature block).
//
// An entry is: type NUL path NUL [length NUL content]; folders (type 1) carry
// no length or content. Type 2 content is a pack200 stream that the runtime's
// unpack200 turns into the file. Every message goes through the log.
//
// Conditions with nothing sensible left to do fail the call after their log
// line: the Result carries the exit code the run is to end with, and the
// call stops there (nothing after the failing step is logged, written or
// removed; what was extracted before stays).
//   exit code 1   - an unopenable archive, an unwritable output file, content
//                   or a signed range that ends before its declared length, a
//                   negative (or larger than 32-bit) length, an entry path
//                   that is absolute or holds a ".." component or would not
//                   fit a path, a type-2 entry without an unpack200 path, a
//                   signature block among top-level entries, an LZMA step
//                   that fails or leaves no output;
//   exit code 101 - unpack200 left no output file.
// Nothing is ever created outside the destination folder.
//
// Content passes through one static 1,000,000-byte buffer, so extraction is
// not reentrant across threads; it runs on the launcher's main thread.
#pragma once

#include <cstdio>

#include "archive/crypt.h"
#include "common/handles.h"
#include "common/result.h"
#include "format/constants.h"

// Values of the entry and archive calls that did not fail.
inline constexpr int kExtractOk = 0;           // entry processed; more may follow
inline constexpr int kExtractEnd = -1;         // nothing more to extract
inline constexpr int kExtractUnverified = -2;  // a p2 archive failed verification

inline constexpr size_t kArchiveBufferSize = 1000000;

// Extracts the one entry at the stream's position into destFolder.
//   lzmaTool     - path of the LZMA tool, or nullptr. Only when it is given
//                  (top-level mode) is a written file ending in ".l2"
//                  decompressed (to the name without ".l2") and one ending in
//                  ".p2" extracted with extractArchive.
//   unpack200    - path of unpack200, or nullptr (then a type-2 entry fails
//                  with exit code 1 before anything is written).
//   sigOffset    - in/out; -1 while no signature block was seen. A signature
//                  block stores its "Signature Length" here.
//   sigText      - out: receives the block's "Signature Hex" as a new heap
//                  string (caller frees). nullptr means the caller has no
//                  place for one: a signature block then fails with exit
//                  code 1.
//   key          - handed on to extractArchive.
// Gives kExtractOk, kExtractEnd (empty type field, signature block read,
// or *sigOffset other than -1 on entry: nothing is read then), or
// kExtractUnverified when the entry was a p2 archive that failed
// verification (its destination folder has been emptied).
Result<int> extractArchiveFileCheckSignature(const char* lzmaTool, const char* unpack200,
                                             const char* destFolder, FILE* stream, long* sigOffset,
                                             char** sigText, Rsa_key* key);

// One top-level entry: extractArchiveFileCheckSignature with a fresh offset
// and no place for signature text. Same results.
Result<int> extractArchiveFileIgnoreSignature(const char* lzmaTool, const char* unpack200,
                                              const char* destFolder, FILE* stream, Rsa_key* key);

// Extracts the p2 archive at archivePath into destFolder, then removes the
// archive file. The archive is checked first and extracted only if it passes:
// its entry headers are walked (nothing written) to find the signature block,
// the block is re-read at its declared offset, bytes 0 up to that offset are
// hashed with the mixed hash (archive/rangehash.h: the two halves on two
// threads, 50,000-byte buffers) and the signature is verified with key.
//   - key and a valid signature block: verified, extracted, kExtractOk.
//   - no key and no signature block: extracted with a logged warning,
//     kExtractOk.
//   - anything else (bad signature, no block while a key is given, a block
//     but no key, a block that does not sit at its declared offset): nothing
//     of the archive is written and no program from it runs; everything
//     inside destFolder is deleted (the folder stays) and the result is
//     kExtractUnverified.
// A failure leaves the archive file and whatever was extracted before it.
Result<int> extractArchive(const char* unpack200, const char* archivePath, const char* destFolder,
                           Rsa_key* key);

// extractArchive of the LZMA tool's output that runLzmaTool followed
// (archive/lzmastep.h): the same steps, log lines and results; when followed
// still holds the file at archivePath, that open file is the one checked and
// extracted, and the hash begun while it was written is finished rather
// than started afresh.
class FollowedOutput;
Result<int> extractArchive(const char* unpack200, const char* archivePath, const char* destFolder,
                           Rsa_key* key, FollowedOutput& followed);

// runtimeFolder/bin/unpack200 (resp. runtimeFolder/bin/java) as a new
// kPathMax-byte heap string, after setting the file's mode to 0777 (a
// failure is logged with logError; the path is given anyway).
// getUnpack200Executable also prints its "[Locating UP200]" steps on
// standard output. Fails with exit code 1 when there is no memory for the
// path or it would not fit (logged).
Result<MallocPtr<char>> getUnpack200Executable(const char* runtimeFolder);
Result<MallocPtr<char>> getJavaExecutable(const char* runtimeFolder);
