// libcurl, loaded when the first post (or the outbox) needs it rather than when the
// program starts: its thirty-odd libraries (TLS, Kerberos, LDAP, SSH, ...) cost
// start-up time and about 6 MB of memory that a window without alarms never uses.
// Posts use it exactly as when linked: the global set-up, a fresh handle and the
// same options for every post.
//
// Threads: CurlLibraryForPosts may be called from any thread; the library, once
// loaded, stays loaded until the process ends.
#pragma once

#include <string>

#include <curl/curl.h>

namespace movra {

// The libcurl functions the program calls, named after them without "curl_".
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_global_cleanup) global_cleanup = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
};

// The shared library the program posts with.
constexpr const char kCurlSoname[] = "libcurl.so.4";

// Loads `soname` and looks up every function, at the first call for each name;
// later calls give the same answer. nullptr when it cannot be loaded, with the
// reason in `whyNot` ("cannot load libcurl: libcurl.so.4: cannot open shared
// object file: No such file or directory").
const CurlLibrary *LoadCurlLibrary(const std::string &soname, std::string &whyNot);

// The library posts go through: kCurlSoname, or the name set for testing.
const CurlLibrary *CurlLibraryForPosts(std::string &whyNot);
void SetCurlSonameForTesting(const std::string &soname); // empty restores kCurlSoname
// Posts go through this instead (a copy of the real one with a function replaced);
// nullptr restores the loaded library.
void SetCurlLibraryForTesting(const CurlLibrary *library);

} // namespace movra
