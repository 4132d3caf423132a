#include "platform/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace rt {
namespace {

std::mutex g_hook_mu;
CrashHook g_hook;
thread_local std::string t_name;

}  // namespace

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
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    out += fmt::format("{:>4}: {}\n", i - skip, symbols ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

[[noreturn]] void panic(std::string message, std::source_location loc) {
  throw Panic(std::move(message),
              fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column()),
              capture_backtrace(2));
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
  } catch (const std::string& s) {
    info.message = s;
  } catch (const char* s) {
    info.message = s ? s : "";
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    info.message = t ? fmt::format("exception of type {}", t->name()) : "unknown exception";
    info.text_payload = false;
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
