#include "common/flush.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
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

class Flusher {
public:
    ~Flusher() {
        flushBatch(files_);
        flushBatch(folders_);
    }
    void addFile(UniqueFd fd) { add(files_, std::move(fd)); }
    void addFolder(UniqueFd fd) { add(folders_, std::move(fd)); }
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
    void add(std::vector<UniqueFd>& batch, UniqueFd fd) {
        batch.push_back(std::move(fd));
        if (batch.size() >= kBatch) flushBatch(batch);
    }
    void flushBatch(std::vector<UniqueFd>& batch) {
        if (batch.empty()) return;
        std::atomic<size_t> next{0};
        std::atomic<int> error{0};
        auto work = [&] {
            for (size_t i = next++; i < batch.size(); i = next++) {
                if (fsync(batch[i].get()) != 0) {
                    int expected = 0;
                    error.compare_exchange_strong(expected, errno);
                }
            }
        };
        const unsigned helpers = batch.size() > 1 ? std::min<size_t>(kFlushThreads, batch.size()) - 1 : 0;
        std::vector<JoinedThread> threads(helpers);
        for (JoinedThread& thread : threads) {
            if (!thread.start(work)) break;  // fewer threads: the work still gets done below
        }
        work();
        for (JoinedThread& thread : threads) thread.join();
        batch.clear();
        if (error != 0) fail(error);
    }

    std::vector<UniqueFd> files_;
    std::vector<UniqueFd> folders_;
    int firstError_ = 0;
};

// Gathers what the folder holds into the flusher, then the folder itself.
void walk(UniqueFd folder, int depth, Flusher& flusher) {
    UniqueFd own(dup(folder.get()));
    DirPtr dir = listFolder(std::move(folder));
    if (!dir) {
        flusher.fail(errno);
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
            UniqueFd child = openFolderAt(fd, name);
            if (!child) {
                flusher.fail(errno);
                continue;
            }
            walk(std::move(child), depth + 1, flusher);
        } else if (S_ISREG(st.st_mode)) {
            // A file may be flushed through a read-only descriptor.
            UniqueFd file(openat(fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!file) {
                flusher.fail(errno);
                continue;
            }
            flusher.addFile(std::move(file));
        }
    }
    if (own) {
        flusher.addFolder(std::move(own));
    } else {
        flusher.fail(errno);
    }
}

}  // namespace

int flushTree(const char* path) {
    FolderAndParent top = openFolderAndParent(path);
    if (!top.folder) return -1;
    Flusher flusher;
    walk(std::move(top.folder), 0, flusher);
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
