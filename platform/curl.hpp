// libcurl handles owned the C++ way, and libcurl's process-wide set-up done once, before the
// first handle. libcurl lives in the module libmm_curl.so, opened by the first request rather
// than at start-up (its TLS, LDAP, SSH and Kerberos libraries would otherwise be mapped and
// relocated before the first window shows); curl_module.cpp defines its functions by forwarders.
// Every request owns its easy handle on the thread that performs it; a handle and its header
// list are freed when their owner drops them. <curl/curl.h> stays out of this header so that
// owners can keep it out of theirs.
#pragma once

#include <memory>

#include "platform/result.hpp"

typedef void CURL;
struct curl_slist;

namespace platform::curl {

struct EasyDeleter {
  void operator()(CURL* h) const;
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const;
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Opens libcurl's module once, any thread (curl_module.cpp). global_init_once does this first.
// "the HTTP client (libcurl) could not be loaded: {reason}".
Status load();

// Loads libcurl once, then runs its global set-up once per process (it is not thread-safe on its
// own); any thread. Every other libcurl call comes after this succeeded. The load's error.
Status global_init_once();

// A fresh handle (after the global set-up). The load's error, or "could not create an HTTP
// client" when libcurl cannot make one.
Result<Easy> make_easy();

}  // namespace platform::curl
