// libcurl handles owned the C++ way, and libcurl's process-wide set-up done once, before the
// first handle. Every request owns its easy handle on the thread that performs it; a handle and
// its header list are freed when their owner drops them. <curl/curl.h> stays out of this header
// so that owners can keep it out of theirs.
#pragma once

#include <memory>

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

// libcurl's global set-up, run once per process (it is not thread-safe on its own).
void global_init_once();

// A fresh handle (after the global set-up); null when libcurl cannot make one.
Easy make_easy();

}  // namespace platform::curl
