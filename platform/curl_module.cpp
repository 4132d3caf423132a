// The libcurl functions the program calls (platform/curl.cpp, the downloads, the update check,
// the telemetry uploads), forwarded into libmm_curl.so, which needs libcurl; the loader resolves
// through it. A new libcurl call needs its line here.
//
// Under GCC, curl.h turns the two variadic functions into type-checking macros for C (a later
// libcurl may do so for C++ too): their definitions below must not be rewritten by them.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#undef curl_easy_setopt
#undef curl_easy_getinfo

#include <cstdarg>

#include "platform/curl.hpp"
#include "platform/module.hpp"

// X(return type, name, parameters, arguments)
#define MM_CURL_FUNCTIONS(X)                                                             \
  X(void, curl_easy_cleanup, (CURL * h), (h))                                            \
  X(CURL*, curl_easy_init, (void), ())                                                   \
  X(CURLcode, curl_easy_perform, (CURL * h), (h))                                        \
  X(void, curl_easy_reset, (CURL * h), (h))                                              \
  X(const char*, curl_easy_strerror, (CURLcode code), (code))                            \
  X(CURLcode, curl_global_init, (long flags), (flags))                                   \
  X(curl_slist*, curl_slist_append, (curl_slist * list, const char* data), (list, data)) \
  X(void, curl_slist_free_all, (curl_slist * list), (list))

// The variadic ones take exactly one argument after the option; their forwarders are written out.
#define MM_CURL_VARIADIC(X) X(curl_easy_getinfo) X(curl_easy_setopt)

namespace {

enum Index : size_t {
#define MM_INDEX(ret, name, params, args) k_##name,
  MM_CURL_FUNCTIONS(MM_INDEX)
#undef MM_INDEX
#define MM_INDEX(name) k_##name,
      MM_CURL_VARIADIC(MM_INDEX)
#undef MM_INDEX
};

constexpr const char* kSymbols[] = {
#define MM_NAME(ret, name, params, args) #name,
    MM_CURL_FUNCTIONS(MM_NAME)
#undef MM_NAME
#define MM_NAME(name) #name,
        MM_CURL_VARIADIC(MM_NAME)
#undef MM_NAME
};

platform::LazyModule& module() {
  static auto& m = *new platform::LazyModule("the HTTP client (libcurl)", "libmm_curl.so",
                                             kSymbols);  // never destroyed
  return m;
}

template <class Fn>
Fn resolve(size_t index) {
  return reinterpret_cast<Fn>(module().symbol(index));
}

using AnyFunction = void (*)(void);

}  // namespace

Status platform::curl::load() { return module().load(); }

#define MM_FORWARD(ret, name, params, args)                      \
  extern "C" ret name params {                                   \
    static const auto fn = resolve<decltype(&::name)>(k_##name); \
    return fn args;                                              \
  }
MM_CURL_FUNCTIONS(MM_FORWARD)
#undef MM_FORWARD

// The option's number says the type of its one argument, in ranges, as libcurl reads it: the
// argument is read with that type and passed on with it.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  static const auto fn = resolve<decltype(&::curl_easy_setopt)>(k_curl_easy_setopt);
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = fn(h, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = fn(h, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = fn(h, option, va_arg(ap, AnyFunction));
  else if (option < CURLOPTTYPE_BLOB)
    rc = fn(h, option, va_arg(ap, curl_off_t));
  else
    rc = fn(h, option, va_arg(ap, void*));  // struct curl_blob*
  va_end(ap);
  return rc;
}

// Every item is read through one pointer to the caller's variable.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static const auto fn = resolve<decltype(&::curl_easy_getinfo)>(k_curl_easy_getinfo);
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(h, info, out);
}
