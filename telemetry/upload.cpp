#include "telemetry/upload.hpp"

#include <curl/curl.h>

namespace telemetry {
namespace {

// Used when the configured client cannot be built.
constexpr std::chrono::milliseconds kFallbackTimeout{30000};

// Refusing the body ends the transfer as soon as the answer's header is in: the status is all
// the caller needs, and a large or endless body cannot hold the thread.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

}  // namespace

// The handle is made by the first request, not here: the thread's client comes with the program's
// start, and libcurl is opened only when something is sent.
HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

HttpClient::~HttpClient() = default;

bool HttpClient::ensure_handle() {
  if (handle_) return true;
  if (!platform::curl::global_init_once()) return false;
  if (!headers_) {
    curl_slist* l = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty "Expect:" stops libcurl from waiting for "100 Continue" on larger bodies.
    curl_slist* l2 = l ? curl_slist_append(l, "Expect:") : nullptr;
    if (!l2) {
      curl_slist_free_all(l);
      return false;
    }
    headers_.reset(l2);
  }
  auto easy = platform::curl::make_easy();
  if (!easy) return false;
  handle_ = std::move(*easy);
  return true;
}

std::optional<long> HttpClient::post_json(const std::string& url, const std::string& body) {
  if (!ensure_handle()) {
    timeout_ = kFallbackTimeout;
    return std::nullopt;
  }
  CURL* h = handle_.get();
  curl_easy_reset(h);
  // No signals: the thread runs beside others, and name resolution must not use SIGALRM.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Redirects are followed, as downloads and the update check do, but only to https: a batch
  // never leaves an encrypted connection for a plain one. (The first address is the configured
  // one.) 301-303 turn the POST into a GET as browsers do; 307/308 send the batch again.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, refuse_body);
  curl_easy_perform(h);
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0)
    return std::nullopt;
  return status;
}

}  // namespace telemetry
