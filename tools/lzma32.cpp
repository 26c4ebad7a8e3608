// lzma32: the LZMA tool the launcher runs on ".l2" files.
//
//   lzma32 d IN OUT   decompress a ".lzma" file
//   lzma32 e IN OUT   compress a file to ".lzma"
//
// Exit code 0 on success, 1 on failure (with one line on standard error),
// 2 on wrong usage. A failure leaves no OUT: the launcher deletes IN
// afterwards, so a partial OUT would be mistaken for data. "d" refuses an
// existing OUT and writes OUT itself, front to back, so that the launcher can
// hash the archive while it is still being decoded; "e" writes a file beside
// OUT and renames it into place when done.
//
// "d" is what the launcher runs, in a process group of its own, and it ends
// when the program that started it ends: nobody is left to take OUT, and a
// killed launcher's tool must not go on creating files in a folder that the
// next start removes and may form again. A "d" whose starter has already
// ended exits with 1 at once, without a line: nobody is left to read it.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "archive/lzmacodec.h"

namespace {

int usage() {
    fputs("usage: lzma32 d|e IN OUT\n", stderr);
    return 2;
}

// False when the starter had already ended before the signal was set up.
bool endWithStarter() {
    const pid_t starter = getppid();
    return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == starter;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    LzmaMode mode;
    if (strcmp(argv[1], "d") == 0) {
        mode = LzmaMode::decode;
        if (!endWithStarter()) return 1;
    } else if (strcmp(argv[1], "e") == 0) {
        mode = LzmaMode::encode;
    } else {
        return usage();
    }
    char message[1024];
    const LzmaOutput output = mode == LzmaMode::decode ? LzmaOutput::asItGoes : LzmaOutput::whenDone;
    if (lzmaCodeFile(mode, argv[2], argv[3], message, sizeof message, kLzmaDefaultPreset, output) !=
        LzmaResult::ok) {
        fprintf(stderr, "lzma32: %s\n", message);
        return 1;
    }
    return 0;
}
