#include "platform/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

std::once_flag g_once;
Result<fs::path> g_path = fail("the program's own path was not resolved");

void resolve() {
  std::call_once(g_once, [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
      g_path = fail(fmt::format("cannot find the program's own path: {}", os_error(ec)));
    else
      g_path = std::move(exe);
  });
}

}  // namespace

void remember_program_path() { resolve(); }

Result<fs::path> program_path() {
  resolve();
  return usable_program_path(g_path);
}

Result<fs::path> usable_program_path(Result<fs::path> resolved) {
  if (!resolved) return resolved;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(resolved->c_str(), X_OK) != 0)
    return fail(fmt::format(
        "the program file {} is no longer there (it was replaced or removed while Murmurline "
        "runs): start Murmurline again",
        resolved->native()));
  return resolved;
}

}  // namespace platform
