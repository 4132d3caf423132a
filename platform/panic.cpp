#include "platform/panic.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

namespace rt {
namespace detail {
bool throw_hook_present() noexcept;  // throw_hook.cpp
}
namespace {

std::mutex g_hook_mu;
CrashHook g_hook;
thread_local std::string t_name;

// --- The stack at the throw -------------------------------------------------------------------
//
// An ordinary exception (not `rt::panic`) knows neither where it was thrown nor the stack at that
// moment, and by the time a guard catches it the stack has unwound. So every throw on a thread
// (throw_hook.cpp) records its raw return addresses (no symbols, no allocation: a few microseconds)
// in a small per-thread ring, keyed by the exception object; a panic report looks its exception up
// there and renders the addresses only then. Exceptions are rare in this program (errors are
// values), so the cost falls on a few throws.

constexpr int kThrowFrames = 48;
constexpr unsigned kThrowRecords = 8;  // throws in flight at once on one thread (nested unwinds)

struct ThrowRecord {
  const void* object = nullptr;
  int frames = 0;
  void* pcs[kThrowFrames];
};

thread_local ThrowRecord t_throws[kThrowRecords];
thread_local unsigned t_next_throw = 0;

const ThrowRecord* find_throw(const void* object) {
  if (!object) return nullptr;
  for (const ThrowRecord& r : t_throws)
    if (r.object == object) return &r;
  return nullptr;
}

// The thrown object of the exception being handled, as the C++ runtime holds it (libstdc++'s
// exception_ptr is one pointer to the object; rethrown and caught exceptions keep that object).
const void* current_exception_object() {
  std::exception_ptr p = std::current_exception();
  static_assert(sizeof(p) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
}

std::string render_frames(void* const* pcs, int n, int skip) {
  char** symbols = ::backtrace_symbols(pcs, n);
  std::string out;
  for (int i = skip; i < n; ++i)
    out += fmt::format("{:>4}: {}\n", i - skip, symbols ? symbols[i] : "?");
  std::free(symbols);
  return out;
}

// "function+0x1f (module)" for one return address, demangled when the symbol is known.
std::string describe_frame(void* pc) {
  Dl_info info{};
  if (!::dladdr(pc, &info) || !info.dli_fname) return fmt::format("{}", pc);
  const char* module = std::strrchr(info.dli_fname, '/');
  module = module ? module + 1 : info.dli_fname;
  if (!info.dli_sname)
    return fmt::format(
        "{}+{:#x}", module,
        reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase));
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  return fmt::format("{}+{:#x} ({})", name,
                     reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_saddr),
                     module);
}

// The first frame that is neither the recording (record_throw, our __cxa_throw) nor the C++
// runtime's own throwing machinery (the `std::__throw_*` helpers live in libstdc++): where the
// program threw.
int throwing_frame(const ThrowRecord& r) {
  // pcs[0] is record_throw and pcs[1] our __cxa_throw (its symbol is not always exported).
  for (int i = 2; i < r.frames; ++i) {
    Dl_info info{};
    if (::dladdr(r.pcs[i], &info)) {
      if (info.dli_sname && std::strcmp(info.dli_sname, "__cxa_throw") == 0) continue;
      if (info.dli_fname && std::strstr(info.dli_fname, "libstdc++")) continue;
    }
    return i;
  }
  return r.frames > 1 ? r.frames - 1 : 0;
}

// Loads the unwinder before main, not inside the first throw (which may be a bad_alloc).
[[maybe_unused]] const int g_unwinder_ready = [] {
  void* warm[1];
  return detail::throw_hook_present() ? ::backtrace(warm, 1) : 0;
}();

}  // namespace

namespace detail {

void record_throw(const void* object) noexcept {
  ThrowRecord& r = t_throws[t_next_throw++ % kThrowRecords];
  r.object = nullptr;  // half-written records are never matched
  r.frames = ::backtrace(r.pcs, kThrowFrames);
  r.object = object;
}

}  // namespace detail

void set_crash_hook(CrashHook hook) {
  std::lock_guard lk(g_hook_mu);
  g_hook = std::move(hook);
}

std::string thread_name() { return t_name.empty() ? std::string("<unnamed>") : t_name; }

void set_thread_name(const std::string& name) {
  t_name = name;
  // The kernel keeps at most 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string capture_backtrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  return render_frames(frames, n, skip);
}

[[noreturn]] void panic(std::string message, std::source_location loc) {
  throw Panic(std::move(message),
              fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column()),
              capture_backtrace(2));
}

void run_crash_hook_for_fatal(std::string message, std::source_location loc) {
  PanicInfo info;
  info.message = std::move(message);
  info.location = fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
  info.thread = thread_name();
  info.backtrace = capture_backtrace(2);
  run_crash_hook(info);
}

PanicInfo describe_current_exception() {
  PanicInfo info;
  info.thread = thread_name();
  info.location = "<unknown>";
  try {
    throw;
  } catch (const Panic& p) {
    info.message = p.what();
    info.location = p.location();
    info.backtrace = p.backtrace();
  } catch (const std::exception& e) {
    info.message = e.what();
    if (const ThrowRecord* r = find_throw(current_exception_object())) {
      const int at = throwing_frame(*r);
      info.location = describe_frame(r->pcs[at]);
      info.backtrace = render_frames(r->pcs, r->frames, at);
    }
  } catch (const std::string& s) {
    info.message = s;
  } catch (const char* s) {
    info.message = s ? s : "";
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    info.message = t ? fmt::format("exception of type {}", t->name()) : "unknown exception";
    info.text_payload = false;
  }
  if (info.location == "<unknown>") {
    // Not a std::exception (a thrown text, say): the throw's record all the same.
    try {
      throw;
    } catch (const Panic&) {
    } catch (...) {
      if (const ThrowRecord* r = find_throw(current_exception_object())) {
        const int at = throwing_frame(*r);
        info.location = describe_frame(r->pcs[at]);
        info.backtrace = render_frames(r->pcs, r->frames, at);
      }
    }
  }
  if (info.backtrace.empty()) info.backtrace = capture_backtrace(2);
  return info;
}

void run_crash_hook(const PanicInfo& info) {
  CrashHook hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(info);
}

void report_panic(const PanicInfo& info) {
  run_crash_hook(info);
  std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", info.thread.c_str(),
               info.location.c_str(), info.message.c_str());
}

void install_terminate_handler() {
  std::set_terminate([] {
    if (std::current_exception()) {
      try {
        std::rethrow_exception(std::current_exception());
      } catch (...) {
        report_panic(describe_current_exception());
      }
    }
    std::_Exit(101);
  });
}

}  // namespace rt
