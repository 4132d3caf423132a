#include "platform/module.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "config/build_id.h"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string loader_error() {
  const char* e = dlerror();
  return e ? utf8::lossy(e) : std::string("the dynamic loader gave no reason");
}

}  // namespace

Module& Module::operator=(Module&& o) noexcept {
  if (this != &o) {
    if (h_) dlclose(h_);
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Module::~Module() {
  if (h_) dlclose(h_);
}

Result<Module> Module::open(const fs::path& path) {
  const std::string shown = utf8::lossy(path.native());
  if (auto nul = files::refuse_nul(path.native(), "path"))
    return fail(fmt::format("failed to load {}: {}", shown, *nul));
  // A bare or relative name would send the loader through its search path and the current
  // folder, where a library nobody meant to run could be found.
  if (!path.is_absolute())
    return fail(fmt::format("failed to load {}: the path is not absolute", shown));
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) return fail(fmt::format("failed to load {}: {}", shown, loader_error()));
  return Module(h);
}

Result<void*> Module::symbol(const char* name) const {
  if (!h_) return fail(fmt::format("missing symbol {}: no module is open", name));
  dlerror();
  void* sym = dlsym(h_, name);
  if (!sym) return fail(fmt::format("missing symbol {}: {}", name, loader_error()));
  return sym;
}

std::vector<fs::path> module_dirs() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return {};
  const fs::path lib = self.parent_path().parent_path() / "lib";
  return {lib, lib / "murmurline"};
}

std::string_view build_id() { return MM_BUILD_ID; }

std::optional<std::string> other_build(const Module& module, std::string_view file) {
  const std::string_view ours = build_id();
  auto stamp = module.symbol(kBuildIdSymbol);
  // Compared up to our own length and one byte more: a shorter stamp ends at its NUL there.
  if (stamp && std::strncmp(static_cast<const char*>(*stamp), ours.data(), ours.size() + 1) == 0)
    return std::nullopt;
  return fmt::format(
      "{} is from another build of Murmurline (it was updated or rebuilt while Murmurline was "
      "running): restart Murmurline",
      file);
}

Result<Module> open_module(std::string_view file, std::span<const fs::path> dirs) {
  std::string searched;
  for (const fs::path& dir : dirs) {
    const fs::path candidate = dir / file;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return Module::open(candidate);
    if (!searched.empty()) searched += ", ";
    searched += utf8::lossy(dir.native());
  }
  if (searched.empty()) searched = "no folder (the program's own path is unknown)";
  return fail(fmt::format("{} not found in {}", file, searched));
}

Status LazyModule::load() {
  {
    std::lock_guard lk(mu_);
    if (outcome_) return *outcome_;
  }
  const std::vector<fs::path> dirs = module_dirs();
  return load_from(dirs);
}

Status LazyModule::load_from(std::span<const fs::path> dirs) {
  std::lock_guard lk(mu_);
  if (outcome_) return *outcome_;
  auto failed = [&](const std::string& why) -> Status {
    outcome_ = fail(fmt::format("{} could not be loaded: {}", what_, why));
    return *outcome_;
  };
  auto module = open_module(file_, dirs);
  if (!module) return failed(module.error());
  if (auto other = other_build(*module, file_)) return failed(*other);
  std::vector<void*> addresses;
  addresses.reserve(symbols_.size());
  for (const char* name : symbols_) {
    auto sym = module->symbol(name);
    if (!sym) return failed(sym.error());  // `module` closes on the way out
    addresses.push_back(*sym);
  }
  module->release();
  addresses_ = std::move(addresses);
  outcome_ = Status{};
  return *outcome_;
}

void* LazyModule::symbol(size_t index) {
  (void)load();
  std::lock_guard lk(mu_);
  if (!*outcome_ || index >= addresses_.size()) {
    std::fprintf(stderr, "%s is not available: %s\n", what_.c_str(),
                 *outcome_ ? "no such symbol" : outcome_->error().c_str());
    std::abort();
  }
  return addresses_[index];
}

}  // namespace platform
