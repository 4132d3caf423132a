#include "platform/processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<unsigned long long> number(std::string_view s) {
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<unsigned> quota_processors(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' '))
    cpu_max.remove_suffix(1);
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = number(cpu_max.substr(0, space));
  auto period = number(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;  // "max" is no number: no limit
  return static_cast<unsigned>(std::clamp<unsigned long long>(*quota / *period, 1, 1u << 20));
}

std::optional<unsigned> cgroup_quota(std::string_view proc_self_cgroup, const fs::path& root) {
  std::string_view path;
  bool found = false;
  while (!proc_self_cgroup.empty() && !found) {
    const size_t nl = proc_self_cgroup.find('\n');
    std::string_view line = proc_self_cgroup.substr(0, nl);
    proc_self_cgroup.remove_prefix(nl == std::string_view::npos ? proc_self_cgroup.size() : nl + 1);
    if (line.starts_with("0::/")) {
      path = line.substr(4);
      found = true;
    }
  }
  if (!found) return std::nullopt;
  // Every cgroup from the hierarchy's root down to ours may limit it.
  std::optional<unsigned> tightest;
  fs::path dir = root;
  auto consider = [&] {
    if (auto q = quota_processors(read_text(dir / "cpu.max")))
      tightest = tightest ? std::min(*tightest, *q) : *q;
  };
  consider();
  for (const auto& part : fs::path(path)) {
    if (part.empty() || part == "." || part == "..") continue;
    dir /= part;
    consider();
  }
  return tightest;
}

unsigned usable_processors() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    n = static_cast<unsigned>(CPU_COUNT(&set));
  } else {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) n = static_cast<unsigned>(online);
  }
  if (n == 0) return 0;
  if (auto quota = cgroup_quota(read_text("/proc/self/cgroup"), "/sys/fs/cgroup"))
    n = std::min(n, *quota);
  return n;
}

}  // namespace platform
