#include "common/flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "common/handles.h"
#include "common/safefile.h"

namespace {

// Bounds the walk of a tree that is deeper than any install ever is.
constexpr int kMaxDepth = 256;
// Descriptors held open at once: well below the usual limit of 1024.
constexpr size_t kBatch = 128;
// A file system commits its journal once for all flushes waiting together,
// so flushing from several threads at once costs about one commit instead
// of one per file (ten times faster for a runtime of a few hundred files).
constexpr unsigned kFlushThreads = 8;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

class Flusher {
public:
    ~Flusher() {
        flushBatch(files_);
        flushBatch(folders_);
    }
    void addFile(int fd) { add(files_, fd); }
    void addFolder(int fd) { add(folders_, fd); }
    void fail(int err) {
        if (firstError_ == 0) firstError_ = err;
    }
    // All flushed so far: 0, or the first error number.
    int finish() {
        flushBatch(files_);
        // Folders after the files they hold.
        flushBatch(folders_);
        return firstError_;
    }

private:
    void add(std::vector<int>& batch, int fd) {
        batch.push_back(fd);
        if (batch.size() >= kBatch) flushBatch(batch);
    }
    void flushBatch(std::vector<int>& batch) {
        if (batch.empty()) return;
        std::atomic<size_t> next{0};
        std::atomic<int> error{0};
        auto work = [&] {
            for (size_t i = next++; i < batch.size(); i = next++) {
                if (fsync(batch[i]) != 0) {
                    int expected = 0;
                    error.compare_exchange_strong(expected, errno);
                }
            }
        };
        const unsigned helpers = batch.size() > 1 ? std::min<size_t>(kFlushThreads, batch.size()) - 1 : 0;
        std::vector<std::thread> threads;
        threads.reserve(helpers);
        for (unsigned i = 0; i < helpers; ++i) {
            try {
                threads.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // fewer threads: the work still gets done below
            }
        }
        work();
        for (auto& t : threads) t.join();
        for (int fd : batch) close(fd);
        batch.clear();
        if (error != 0) fail(error);
    }

    std::vector<int> files_;
    std::vector<int> folders_;
    int firstError_ = 0;
};

// Gathers what the folder holds into the flusher, then the folder itself.
void walk(int folderFd, int depth, Flusher& flusher) {
    const int own = dup(folderFd);
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(folderFd));
    if (!dir) {
        flusher.fail(errno);
        close(folderFd);
        if (own >= 0) close(own);
        return;
    }
    const int fd = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            flusher.fail(errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth) {
                flusher.fail(ELOOP);
                continue;
            }
            const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                flusher.fail(errno);
                continue;
            }
            walk(child, depth + 1, flusher);
        } else if (S_ISREG(st.st_mode)) {
            // A file may be flushed through a read-only descriptor.
            const int file = openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (file < 0) {
                flusher.fail(errno);
                continue;
            }
            flusher.addFile(file);
        }
    }
    if (own >= 0) {
        flusher.addFolder(own);
    } else {
        flusher.fail(errno);
    }
}

}  // namespace

int flushTree(const char* path) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return -1;
    const int top = openat(parent.get(), leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) return -1;
    Flusher flusher;
    walk(top, 0, flusher);
    const int err = flusher.finish();
    if (err == 0) return 0;
    errno = err;
    return -1;
}

int flushParentFolder(const char* path) {
    const char* leaf = nullptr;
    UniqueFd parent = openParentSafely(path, &leaf);
    if (!parent) return -1;
    // An O_PATH descriptor cannot be flushed: reopen the folder itself.
    UniqueFd folder(openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return -1;
    return fsync(folder.get());
}
