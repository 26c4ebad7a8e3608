#include "tools/pack/keyfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "packaging/signing.h"
#include "tools/pack/inspect.h"
#include "tools/pack/output.h"

namespace ravel::pack {

namespace {

// A public key text of a 4096-bit key is 1,100 characters; anything much
// larger is no key file of ours and is not read whole.
constexpr long kMaxKeyTextBytes = 64 * 1024;

// Why path cannot be opened for reading, or "" when it can.
std::string openError(const std::string& path) {
    FilePtr f(fopen(path.c_str(), "rb"));
    return f ? std::string() : std::string(strerror(errno));
}

// The file's text without surrounding white space, or "" when it is too
// large to be a key text.
std::string keyText(const std::string& path) {
    FilePtr f(fopen(path.c_str(), "rb"));
    std::string text(kMaxKeyTextBytes + 1, '\0');
    const size_t n = f ? fread(text.data(), 1, text.size(), f.get()) : 0;
    if (n == 0 || n > static_cast<size_t>(kMaxKeyTextBytes)) return std::string();
    text.resize(n);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

bool isPublicKeyText(const std::string& text) {
    RsaKeyPtr key;
    std::string ignored;
    return !text.empty() && importPublicKey(text, key, ignored);
}

// The start of an error for a file that is not the kind asked for, or ""
// when the kind needs words of the caller's own.
std::string commonReason(KeyFileKind kind, const std::string& path) {
    if (kind == KeyFileKind::missing) return path + " does not exist";
    if (kind == KeyFileKind::folder) return path + " is a folder";
    if (kind == KeyFileKind::unreadable) return "cannot read " + path + ": " + openError(path);
    return std::string();
}

}  // namespace

KeyFileKind keyFileKind(const std::string& path) {
    if (isMissing(path)) return KeyFileKind::missing;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return KeyFileKind::folder;
    if (!openError(path).empty()) return KeyFileKind::unreadable;
    if (RsaKeyPtr key(loadPrivateKey(path.c_str())); key) return KeyFileKind::privateKey;
    return isPublicKeyText(keyText(path)) ? KeyFileKind::publicKey : KeyFileKind::other;
}

bool loadPrivateKeyFile(const std::string& path, const std::string& field, RsaKeyPtr& key, std::string& error) {
    key.reset(loadPrivateKey(path.c_str()));
    if (key) return true;
    const KeyFileKind kind = keyFileKind(path);
    std::string reason = commonReason(kind, path);
    if (reason.empty())
        reason = kind == KeyFileKind::publicKey
                     ? path + " is a public key (.pub); give the private key file"
                     : path + " is not a private key file (make one with ravelkit-pack keygen)";
    error = field + ": " + reason;
    return false;
}

bool readPublicKeyFile(const std::string& path, const std::string& field, std::string& hex, std::string& error) {
    hex = keyText(path);
    if (isPublicKeyText(hex)) return true;
    const KeyFileKind kind = keyFileKind(path);
    std::string reason = commonReason(kind, path);
    if (reason.empty())
        reason = kind == KeyFileKind::privateKey
                     ? path + " is a private key; give its .pub file"
                     : path + " is not a public key file (the .pub file that ravelkit-pack keygen writes)";
    error = field + ": " + reason;
    return false;
}

}  // namespace ravel::pack
