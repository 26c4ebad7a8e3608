/*
 * Builds file paths in caller buffers of kPathMax bytes (or a given capacity), putting one slash
 * between parts; a result that would not fit is refused with a logged error and nullptr. The
 * setPath overloads chain these steps, so the first failure skips the rest. String helpers return
 * new heap strings the caller frees, and a hex pair converts bytes to lowercase text and back.
 */
#include "common/utils.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

extern char** environ;

void toNativePath(char* path) {
    // The platform separator is "/" already; kept as the one place to change.
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == '/') *p = '/';
    }
}

// A slash is added unless dest already ends in one, and an empty dest gets one too, so ("", "usr")
// gives "/usr". The size check counts the terminator: with capacity 8, "/opt" + "lib" needs
// 4+1+3+1 = 9 bytes and is refused, leaving dest unchanged.
char* pathcatN(char* dest, size_t capacity, const char* component) {
    toNativePath(dest);
    const size_t destLen = strlen(dest);
    const size_t compLen = strlen(component);
    const bool needSlash = destLen == 0 || dest[destLen - 1] != '/';
    const size_t total = destLen + (needSlash ? 1 : 0) + compLen;
    if (total + 1 > capacity) {
        logError("[Utils] Path too long (%zu bytes, at most %zu): %s + %s\n", total, capacity - 1,
                 dest, component);
        return nullptr;
    }
    char* end = dest + destLen;
    if (needSlash) *end++ = '/';
    memcpy(end, component, compLen + 1);
    toNativePath(end);
    return dest;
}

char* pathcat(char* dest, const char* component) { return pathcatN(dest, kPathMax, component); }

static char* setFirst(char* dest, const char* a) {
    const size_t len = strlen(a);
    if (len + 1 > kPathMax) {
        logError("[Utils] Path too long (%zu bytes, at most %zu): %s\n", len, kPathMax - 1, a);
        return nullptr;
    }
    memcpy(dest, a, len + 1);
    return dest;
}

char* setPath(char* dest, const char* a) { return setFirst(dest, a); }
// On the first step that is too long, nullptr is returned and dest may hold a partial path.
char* setPath(char* dest, const char* a, const char* b) {
    return setFirst(dest, a) != nullptr ? pathcat(dest, b) : nullptr;
}
char* setPath(char* dest, const char* a, const char* b, const char* c) {
    return setPath(dest, a, b) != nullptr ? pathcat(dest, c) : nullptr;
}
char* setPath(char* dest, const char* a, const char* b, const char* c, const char* d) {
    return setPath(dest, a, b, c) != nullptr ? pathcat(dest, d) : nullptr;
}
char* setPath(char* dest, const char* a, const char* b, const char* c, const char* d,
              const char* e) {
    return setPath(dest, a, b, c, d) != nullptr ? pathcat(dest, e) : nullptr;
}

// The result is a new heap block only when it differs from path. An absolute path, or a failed
// allocation, gives path itself.
const char* getAbsoluteExePath(const char* path) {
    if (path[0] == '/') return path;
    char* result = static_cast<char*>(calloc(kPathMax, 1));
    if (result == nullptr) return path;
    // Without a working directory the relative path is the best name left:
    // joined to an empty one it would name a file under "/".
    if (getcwd(result, kPathMax) == nullptr) {
        free(result);
        return path;
    }
    if (pathcat(result, path) == nullptr) {
        free(result);
        return nullptr;
    }
    return result;
}

char* allocCopy(const char* text) { return strdup(text); }

// text must hold at least start + length characters, since the copy does not stop at its end.
char* allocSubstring(const char* text, int start, int length) {
    if (start < 0 || length < 0) return nullptr;
    char* out = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (out == nullptr) return nullptr;
    memcpy(out, text + start, static_cast<size_t>(length));
    out[length] = '\0';
    return out;
}

// n counts from 1, so indexOf("a/b/c", '/', 2) is 3. The result is -1 when n is not positive or c
// occurs fewer than n times.
int indexOf(const char* text, char c, int n) {
    if (n <= 0) return -1;
    for (int i = 0; text[i] != '\0'; ++i) {
        if (text[i] == c && --n == 0) return i;
    }
    return -1;
}

int lastIndexOf(const char* text, char c) {
    int found = -1;
    for (int i = 0; text[i] != '\0'; ++i) {
        if (text[i] == c) found = i;
    }
    return found;
}

const char* escapeSpaces(const char* text, bool flag) {
    if (!flag) return text;
    const size_t len = strlen(text);
    char* out = static_cast<char*>(calloc(len * 2 + 1, 1));
    if (out == nullptr) return nullptr;
    char* w = out;
    for (const char* r = text; *r != '\0'; ++r) {
        if (*r == ' ') *w++ = '\\';
        *w++ = *r;
    }
    return out;
}

char** getEnvP() { return environ; }

// out needs 2n + 1 bytes. Each byte gives its high nibble, then its low one.
int bytesToHex(char* out, const unsigned char* bytes, int n) {
    static const char kDigits[] = "0123456789abcdef";
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    out[2 * n] = '\0';
    return 2 * n;
}

static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns how many bytes the text holds, even past capacity, but stores at most capacity - 1 so
// that out ends with a NUL. A lone last digit is a byte of its own value: "abc" gives 0xab, 0x0c
// and returns 2.
int hexToBytes(unsigned char* out, int capacity, const char* hex) {
    int count = 0;   // bytes the text holds
    int stored = 0;  // bytes written to out (one byte always stays for the NUL)
    const char* p = hex;
    while (true) {
        const int hi = hexDigit(p[0]);
        if (hi < 0) break;
        const int lo = hexDigit(p[1]);
        const int value = lo < 0 ? hi : hi * 16 + lo;
        if (stored + 1 < capacity) out[stored++] = static_cast<unsigned char>(value);
        ++count;
        if (lo < 0) break;  // a lone trailing digit: never step past the text's end
        p += 2;
    }
    if (capacity > 0) out[stored] = '\0';
    if (count >= capacity) {
        printf("[Utils] ERROR - HexToBytes is writing too far! %d %d\n", count, capacity);
    }
    return count;
}
