// The pages' files held inside the program: each one Brotli-compressed (one stream, window at
// most 2^22) in a read-only table that the build generates from the Vite output. Nothing is read
// from disk and nothing is cached: the web host decompresses a file on every request.
// The table is immutable static data: any thread may read it; nobody frees anything.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace web {

struct Asset {
  std::string_view path;                  // key, "/index.html", "/assets/overlay-XXXX.js"
  std::string_view mime;                  // "text/html", "text/javascript", "text/css", ...
  std::span<const unsigned char> brotli;  // one Brotli stream of the whole file
  std::size_t size;                       // the file's plain size in bytes
};

// Every stored file, sorted by path (byte order).
std::span<const Asset> all();

// Exact lookup of a stored file; a path without a leading "/" gets one ("index.html" is
// "/index.html"). nullptr when there is no such file.
const Asset* find(std::string_view path);

// The file served for a request path (query and fragment already dropped): "" and "/" serve
// "/index.html"; else the path as is, with ".html" appended, with "/index.html" appended, and
// finally "/index.html" (so an unknown "/assets/x.js" gets the main page, not an error).
// nullptr only when the table has no "/index.html".
const Asset* resolve(std::string_view path);

// The file's plain bytes, or nothing when the stream does not decompress to exactly `size` bytes.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace web
