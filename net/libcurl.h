// libcurl, opened on the first download instead of at every start.
//
// Linked in, libcurl and the libraries it needs in turn (TLS, Kerberos,
// LDAP, ...) are mapped, relocated and initialised by every start of the
// launcher, about 3 ms of it, while most starts download nothing. The library
// is the system's "libcurl.so.4", found as the dynamic linker finds any
// library; only its entry points below are used.
#pragma once

#include <curl/curl.h>

#include "common/handles.h"

struct Libcurl {
    CURL* (*easyInit)();
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    const char* (*easyStrerror)(CURLcode);
    void (*easyCleanup)(CURL*);
};

// The library's entry points, loaded on the first call (from any thread;
// later calls return the same). nullptr when the library or one of its
// entry points cannot be found: "[HttpDownloader] libcurl cannot be loaded:
// <reason>" is then printed on standard error, on every call.
const Libcurl* libcurl();

// A new easy handle owned with the library's cleanup; empty when curl cannot
// make one.
CurlPtr newCurlHandle(const Libcurl& curl);
