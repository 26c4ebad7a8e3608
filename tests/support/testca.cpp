/*
 * Makes a self-signed test certificate by running openssl, and finds the CA bundle path that the
 * loaded libcurl was built with by asking a fresh easy handle for CURLINFO_CAINFO.
 */
#include "tests/support/testca.h"

#include <curl/curl.h>

#include <stdexcept>

#include "net/libcurl.h"
#include "tests/support/testsupport.h"

namespace ravel::test {

void makeCertificate(const std::string& folder) {
    const RunResult made = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       folder + "/key.pem", "-out", folder + "/cert.pem", "-subj", "/CN=127.0.0.1",
                                       "-days", "1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (made.exitCode != 0) throw std::runtime_error("openssl req failed: " + made.err);
}

std::string systemCaBundle() {
    const Libcurl* lib = libcurl();
    if (lib == nullptr) return "";
    const CurlPtr curl = newCurlHandle(*lib);
    char* path = nullptr;
    // If no handle could be made, path stays null and "" is returned.
    if (curl) lib->easyGetinfo(curl.get(), CURLINFO_CAINFO, &path);
    // The path is copied into the returned string while curl is still in scope.
    return path != nullptr ? path : "";
}

}  // namespace ravel::test
