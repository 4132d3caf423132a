#include "web/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace web {

const Asset* find(std::string_view path) {
  std::string key;
  if (!path.starts_with('/')) {
    key.reserve(path.size() + 1);
    key += '/';
    key += path;
    path = key;
  }
  const auto table = all();
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

const Asset* resolve(std::string_view path) {
  if (path.empty() || path == "/") return find("/index.html");
  if (const Asset* a = find(path)) return a;
  if (const Asset* a = find(std::string(path) + ".html")) return a;
  // "/docs/" and "/docs" both mean "/docs/index.html".
  std::string dir(path);
  while (dir.ends_with('/')) dir.pop_back();
  if (const Asset* a = find(dir + "/index.html")) return a;
  return find("/index.html");
}

std::optional<std::string> decompress(const Asset& asset) {
  // One byte more than announced, so a stream longer than its entry says is caught, not cut.
  std::string out(asset.size + 1, '\0');
  std::size_t out_size = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) return std::nullopt;
  out.resize(out_size);
  return out;
}

}  // namespace web
