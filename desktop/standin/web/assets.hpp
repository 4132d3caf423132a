// Stand-in for the generated page table (web/assets.hpp) while the pages are not part of the build:
// three tiny pages with the same interface, so the shell builds and its tests run.
#pragma once

#include <span>
#include <string_view>

namespace web {

struct Asset {
  std::string_view path;
  std::string_view mime;
  std::span<const unsigned char> brotli;
};

const Asset* resolve(std::string_view path);
std::span<const Asset> all();

}  // namespace web
