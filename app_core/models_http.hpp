// The HTTP client pieces shared by the model downloads and the update check: libcurl set-up
// once per process, an owning handle, and the canonical reason phrase of a status code. Each
// request owns its handle on the thread that performs it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace models::http {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A fresh handle (libcurl's global set-up runs once, before the first one).
Easy make_easy();

// "404 Not Found"; just the number for codes without a canonical phrase.
std::string status_text(long code);

// The client's description of a failed transfer: libcurl's detail text when it left one, else
// the generic text of the code.
std::string describe(CURLcode code, const char* error_buffer);

}  // namespace models::http
