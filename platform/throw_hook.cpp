// The program's own __cxa_throw, which every `throw` in the process calls (the program comes
// first in symbol lookup): it records the stack for crash reports (rt::detail::record_throw, in
// panic.cpp) and hands the throw on to the C++ runtime's, or to a sanitizer's, which hands it on
// in turn. Kept in a file of its own that declares no other part of the C++ runtime: the
// compiler's implicit declaration of this function and <cxxabi.h>'s differ in one pointer type.
#include <dlfcn.h>

#include <cstdlib>

namespace rt::detail {
void record_throw(const void* object) noexcept;
bool throw_hook_present() noexcept;
}  // namespace rt::detail

namespace {

using CxaThrow = void (*)(void*, void*, void (*)(void*));

CxaThrow next_cxa_throw() {
  static const CxaThrow next = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return next;
}

// Resolved before main rather than inside the first throw.
[[maybe_unused]] const bool g_resolved = next_cxa_throw() != nullptr;

}  // namespace

// Referenced from panic.cpp so that this file is always linked in: otherwise a sanitizer runtime
// that defines __cxa_throw itself satisfies the reference first and the hook is left out.
bool rt::detail::throw_hook_present() noexcept { return g_resolved; }

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  const CxaThrow next = next_cxa_throw();
  if (!next) std::abort();
  rt::detail::record_throw(object);
  next(object, type, destroy);
  __builtin_unreachable();
}
