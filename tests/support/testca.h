// The tests' own HTTPS trust: a certificate for 127.0.0.1 that a test makes,
// and the CA bundle that libcurl reads. A test trusts its certificate by
// mounting it over that bundle in a private mount namespace, so that the
// downloader trusts a test server exactly as it trusts a real one, through
// no hook of its own.
#pragma once

#include <string>

namespace ravel::test {

// A self-signed certificate for 127.0.0.1 (cert.pem, key.pem in folder).
// Throws when openssl fails.
void makeCertificate(const std::string& folder);

// The CA bundle the downloader reads, as libcurl was built to find it; ""
// when libcurl cannot be loaded or names none.
std::string systemCaBundle();

}  // namespace ravel::test
