// Stand-in page table: compressed once, at first use, with the same stream format as the
// generated table.
#include <brotli/encode.h>

#include <mutex>
#include <string>
#include <vector>

#include "web/assets.hpp"

namespace web {

namespace {

struct Plain {
  const char* path;
  const char* mime;
  const char* text;
};

constexpr Plain kPlain[] = {
    {"/index.html", "text/html",
     "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Murmurline</title>"
     "<link rel=\"stylesheet\" href=\"/assets/standin.css\"></head>"
     "<body><div id=\"app\">Murmurline</div></body></html>"},
    {"/overlay.html", "text/html",
     "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Murmurline "
     "Subtitles</title><link rel=\"stylesheet\" href=\"/assets/standin.css\"></head>"
     "<body class=\"clear\"><div id=\"overlay\">Subtitles appear here</div></body></html>"},
    {"/indicator.html", "text/html",
     "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Murmurline "
     "Listening</title><link rel=\"stylesheet\" href=\"/assets/standin.css\"></head>"
     "<body class=\"clear\"><div id=\"indicator\">Listening</div></body></html>"},
    {"/assets/standin.css", "text/css",
     "body{font:16px sans-serif;color:#fff;background:#101418;margin:0}"
     "body.clear{background:transparent}"
     "#overlay,#indicator{background:#0a0c0cb8;border-radius:10px;padding:10px 18px}"},
};

std::vector<std::vector<unsigned char>> g_streams;
std::vector<Asset> g_assets;
std::once_flag g_once;

void build() {
  for (const Plain& p : kPlain) {
    std::string_view text = p.text;
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
    size_t size = out.size();
    BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    g_streams.push_back(std::move(out));
  }
  for (size_t i = 0; i < std::size(kPlain); ++i)
    g_assets.push_back({kPlain[i].path, kPlain[i].mime, g_streams[i]});
}

const Asset* exact(std::string_view path) {
  for (const Asset& a : g_assets)
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace

const Asset* resolve(std::string_view path) {
  std::call_once(g_once, build);
  if (path.empty() || path == "/") return exact("/index.html");
  std::string p = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  for (const std::string& candidate : {p, p + ".html", p + "/index.html"})
    if (const Asset* a = exact(candidate)) return a;
  return exact("/index.html");
}

std::span<const Asset> all() {
  std::call_once(g_once, build);
  return g_assets;
}

}  // namespace web
