/*
 * Signs and checks a package as a whole file, with a separate .sig file beside it, and chooses the
 * key the checks use. signPackage refuses a private key whose public half differs from the one the
 * package carries. It digests every byte with the mixed digest and writes the signature atomically
 * as one hex line. checkPackage reads the package and chooses the key through chooseKey. It checks
 * the .sig through checkWholeFile, verifies the archives, and builds the report from the key line,
 * the archive results and the whole-file line.
 */
#include "tools/pack/wholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/rangehash.h"
#include "common/handles.h"
#include "common/utils.h"
#include "packaging/p2archive.h"
#include "packaging/readback.h"
#include "packaging/signing.h"
#include "tools/pack/inspect.h"
#include "tools/pack/keyfile.h"
#include "tools/pack/output.h"

namespace ravel::pack {

namespace {

// A .sig holds one signature; anything much larger is some other file.
constexpr off_t kMaxSignatureFileBytes = 64 * 1024;

// "<option>: <path> does not exist" and its kin, for a file that cannot even
// be looked at; false when it can.
bool missing(const std::string& path, const std::string& option, std::string& error) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        // An existing path that is not a folder returns false, so the caller goes on and reads it.
        if (!S_ISDIR(st.st_mode)) return false;
        error = option + ": " + path + " is a folder";
        return true;
    }
    error = option + ": " + path + (errno == ENOENT ? " does not exist" : ": " + std::string(strerror(errno)));
    return true;
}

std::string withoutLineEnd(std::string text) {
    // For an all-blank text, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // text is erased.
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

// Hex texts equal but for the case of their digits.
bool sameHex(const std::string& a, const std::string& b) {
    // The four-iterator std::equal also compares lengths, so texts of different lengths never
    // match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
    });
}

// The mixed digest of every byte of the file at path.
bool digestOfFile(const std::string& path, unsigned char digest[kMixedDigestSize], std::string& error) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        mixedDigestOfRange(fd.get(), static_cast<long>(st.st_size), digest) != RangeHashResult::ok) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

// The signature bytes a .sig file holds; false with one line naming it.
bool readSignatureFile(const std::string& sigFile, std::vector<unsigned char>& sig, std::string& error) {
    struct stat st{};
    std::string text;
    // The size cap is checked before reading, so a large or non-regular file given as a .sig fails
    // without being loaded.
    if (stat(sigFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSignatureFileBytes ||
        !readWholeFile(sigFile, text)) {
        error = sigFile + ": cannot read it as a signature file";
        return false;
    }
    text = withoutLineEnd(text);
    if (text.empty() || text.size() % 2 != 0 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        error = sigFile + ": not a signature file (one line of hexadecimal digits)";
        return false;
    }
    // Two hex digits make one byte. The buffer is sized at half the text plus two and then cut to
    // the count hexToBytes returns.
    sig.assign(text.size() / 2 + 2, 0);
    sig.resize(static_cast<size_t>(hexToBytes(sig.data(), static_cast<int>(sig.size()), text.c_str())));
    return true;
}

std::string uncoveredParts() {
    return "the launcher image, the LZMA tool, the splash picture, the version files and the Tail and Params "
           "blocks are not covered by any signature";
}

// The "whole file: ..." line of the report, or false when a .sig is there
// but does not match.
bool checkWholeFile(const PackageCheck& check, Rsa_key* key, std::string& line, std::string& error) {
    const std::string sigFile = check.sigFile.empty() ? signatureFileOf(check.package) : check.sigFile;
    struct stat st{};
    // lstat is used, so a .sig that is a dangling link still counts as present. It then fails in
    // readSignatureFile instead of being reported as unsigned.
    if (lstat(sigFile.c_str(), &st) != 0) {
        // Only an explicitly named --sig has to exist. A missing default .sig is reported as
        // unsigned and the check still passes.
        if (!check.sigFile.empty()) {
            missing(sigFile, "--sig", error);
            return false;
        }
        line = "whole file: not signed (no " + sigFile + "): " + uncoveredParts() + "\n";
        return true;
    }
    if (!wholeFileSignatureMatches(check.package, sigFile, key, error)) return false;
    line = "whole file: signed, verified (" + sigFile + ")\n";
    return true;
}

size_t archiveCount(const PackageContents& contents) {
    return static_cast<size_t>(
        std::count_if(contents.entries.begin(), contents.entries.end(), [](const TopEntry& e) { return e.isArchive; }));
}

}  // namespace

std::string signatureFileOf(const std::string& file) { return file + ".sig"; }

bool chooseKey(const std::string& keyFile, const std::string& carriedHex, const std::string& carriedLine,
               CheckKey& out, std::string& error) {
    // The carried key is the default. A keyFile replaces both the key's hex text and the report
    // line that names it.
    out.hex = carriedHex;
    out.line = carriedLine;
    if (!keyFile.empty()) {
        if (!readPublicKeyFile(keyFile, "--key", out.hex, error)) return false;
        out.line = "key: " + keyFile + "\n";
    }
    const QuietStdout quiet;
    return importPublicKey(out.hex, out.key, error);
}

bool signWholeFile(const std::string& path, Rsa_key* key, std::string& sigText, std::string& error) {
    unsigned char digest[kMixedDigestSize];
    if (!digestOfFile(path, digest, error)) return false;
    // sigLen is passed in as the buffer's size. After signDigest, it is the length that hexText
    // converts.
    std::vector<unsigned char> sig(kSignatureBytes * 2);
    unsigned long sigLen = sig.size();
    if (signDigest(digest, key, sig.data(), &sigLen) != 0) {
        error = "cannot sign " + path;
        return false;
    }
    sigText = hexText(sig.data(), sigLen) + "\n";
    return true;
}

bool wholeFileSignatureMatches(const std::string& path, const std::string& sigFile, Rsa_key* key,
                               std::string& error) {
    std::vector<unsigned char> sig;
    unsigned char digest[kMixedDigestSize];
    if (!readSignatureFile(sigFile, sig, error) || !digestOfFile(path, digest, error)) return false;
    const QuietStdout quiet;
    if (verifySignature(sig.data(), static_cast<unsigned long>(sig.size()), digest, key)) return true;
    error = sigFile + ": does not match " + path +
            " (the file was changed after it was signed, or signed with another key)";
    return false;
}

bool signPackage(const std::string& package, const std::string& keyFile, std::string& sigFile, std::string& error) {
    RsaKeyPtr key;
    PackageContents contents;
    if (!loadPrivateKeyFile(keyFile, "--key", key, error) || !readPackageContents(package, contents, error))
        return false;
    // A .sig made with another key than the archives' could never be checked
    // together with them.
    const MallocPtr<char> ours(allocPublicKeyHex(key.get()));
    // sameHex ignores digit case, so the two hex forms of one key match even when the case of
    // their digits differs.
    if (!ours || !sameHex(ours.get(), contents.tail.publicKey)) {
        error = "--key: " + keyFile + " is not the key " + package + " was built with (its signing.key)";
        return false;
    }
    std::string text;
    sigFile = signatureFileOf(package);
    // The signature covers the package as it is on disk at this moment. Changing the file
    // afterwards makes wholeFileSignatureMatches fail.
    return signWholeFile(package, key.get(), text, error) && writeFileAtomically(sigFile, text, 0644, error);
}

bool checkPackage(const PackageCheck& check, std::string& report, std::string& error) {
    PackageContents contents;
    if (!readPackageContents(check.package, contents, error)) return false;
    CheckKey key;
    std::string wholeLine, archives;
    // The whole-file signature is checked before the archives. The first failure ends the check
    // with error set and no report.
    if (!chooseKey(check.keyFile, contents.tail.publicKey,
                   "key: the one the package carries (only --key KEY.pub shows that you signed it)\n", key, error) ||
        !checkWholeFile(check, key.key.get(), wholeLine, error) || !verifyPackage(contents, key.hex, archives, error))
        return false;
    report = key.line + archives + "archives signed: " + std::to_string(archiveCount(contents)) +
             " (all verified)\n" + wholeLine;
    return true;
}

}  // namespace ravel::pack
