#include "platform/curl.hpp"

#include <curl/curl.h>

#include <mutex>

namespace platform::curl {

void EasyDeleter::operator()(CURL* h) const { curl_easy_cleanup(h); }

void SlistDeleter::operator()(curl_slist* l) const { curl_slist_free_all(l); }

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy make_easy() {
  global_init_once();
  return Easy(curl_easy_init());
}

}  // namespace platform::curl
