/*
 * Opens the system's libcurl with dlopen and binds the six easy-interface entry points by name
 * into one Libcurl table. libcurl() keeps the result of that single load in a function-local
 * static, which C++ initialises exactly once even when several threads call it. A failed load is
 * kept as well, so its reason is printed again on every call. newCurlHandle pairs a new easy
 * handle with the library's own cleanup.
 */
#include "net/libcurl.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// Sets entry to the library's symbol name; false when it is missing.
template <typename Function>
bool bind(void* library, const char* name, Function& entry, std::string& reason) {
    entry = reinterpret_cast<Function>(dlsym(library, name));
    if (entry != nullptr) return true;
    reason = std::string("no ") + name;
    return false;
}

struct Loaded {
    Libcurl api{};
    bool ok = false;
    std::string reason;
};

Loaded load() {
    Loaded l;
    // Never closed: handles and the library's own threads may outlive any
    // one download.
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = dlerror();
        l.reason = error != nullptr ? error : kLibrary;
        return l;
    }
    Libcurl& a = l.api;
    // The && chain stops at the first missing symbol, so reason names only that symbol and ok
    // stays false.
    l.ok = bind(library, "curl_easy_init", a.easyInit, l.reason) &&
           bind(library, "curl_easy_setopt", a.easySetopt, l.reason) &&
           bind(library, "curl_easy_perform", a.easyPerform, l.reason) &&
           bind(library, "curl_easy_getinfo", a.easyGetinfo, l.reason) &&
           bind(library, "curl_easy_strerror", a.easyStrerror, l.reason) &&
           bind(library, "curl_easy_cleanup", a.easyCleanup, l.reason);
    return l;
}

}  // namespace

const Libcurl* libcurl() {
    static const Loaded loaded = load();
    if (loaded.ok) return &loaded.api;
    fprintf(stderr, "[HttpDownloader] libcurl cannot be loaded: %s\n", loaded.reason.c_str());
    return nullptr;
}

CurlPtr newCurlHandle(const Libcurl& curl) { return CurlPtr(curl.easyInit(), CurlCleanup{curl.easyCleanup}); }
