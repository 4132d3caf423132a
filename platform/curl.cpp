#include "platform/curl.hpp"

#include <curl/curl.h>

#include <mutex>

namespace platform::curl {

void EasyDeleter::operator()(CURL* h) const { curl_easy_cleanup(h); }

void SlistDeleter::operator()(curl_slist* l) const { curl_slist_free_all(l); }

Status global_init_once() {
  if (auto st = load(); !st) return st;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {};
}

Result<Easy> make_easy() {
  if (auto st = global_init_once(); !st) return fail(st.error());
  Easy h(curl_easy_init());
  if (!h) return fail("could not create an HTTP client");
  return h;
}

}  // namespace platform::curl
