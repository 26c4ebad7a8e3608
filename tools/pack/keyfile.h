// Reading the key files that keygen writes (packaging/signing.h): the
// private key (DER, for signing.key and publish-runtime --key) and the public
// key text (OUT.pub, for verify --key). A file given in the wrong place is
// named for what it is, so that a swapped pair is easy to put right.
#pragma once

#include <string>

#include "common/handles.h"

namespace ravel::pack {

enum class KeyFileKind {
    missing,     // nothing at the path
    folder,      // a folder
    unreadable,  // there, but cannot be opened or read
    privateKey,  // a private key file as keygen writes it
    publicKey,   // a public key text as keygen writes OUT.pub
    other,       // neither
};

KeyFileKind keyFileKind(const std::string& path);

// The private key in path. false with one line in error, starting
// "<field>: <path>", that says what the file is instead.
bool loadPrivateKeyFile(const std::string& path, const std::string& field, RsaKeyPtr& key, std::string& error);

// The public key text in path (without its line end), as the Tail carries
// it. false with one line in error as above.
bool readPublicKeyFile(const std::string& path, const std::string& field, std::string& hex, std::string& error);

}  // namespace ravel::pack
