// The asset table against the Vite output it was packed from, and the request path rules.
#include "web/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path kDist = fs::path(MM_BINARY_DIR) / "web" / "dist";

std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + entry.path().lexically_relative(kDist).generic_string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

// The window size a Brotli stream announces in its first bits (RFC 7932, 9.1).
int window_bits(std::span<const unsigned char> s) {
  const unsigned b = s[0] | (s.size() > 1 ? s[1] << 8 : 0);
  if ((b & 1) == 0) return 16;
  if (const unsigned n = (b >> 1) & 7; n != 0) return 17 + static_cast<int>(n);
  if (const unsigned n = (b >> 4) & 7; n != 0) return 8 + static_cast<int>(n);
  return 17;
}

std::string first_with_prefix(std::string_view prefix) {
  for (const auto& a : web::all()) {
    if (a.path.starts_with(prefix)) return std::string(a.path);
  }
  return {};
}

}  // namespace

TEST(WebAssets, EveryBuiltFileIsStoredAndDecompressesToItsBytes) {
  const auto files = dist_files();
  ASSERT_FALSE(files.empty()) << kDist;
  ASSERT_EQ(web::all().size(), files.size()) << "the table holds the built files and nothing else";
  for (const auto& asset : web::all()) {
    SCOPED_TRACE(std::string(asset.path));
    const auto it = files.find(std::string(asset.path));
    ASSERT_NE(it, files.end());
    EXPECT_EQ(asset.size, it->second.size());
    EXPECT_LE(window_bits(asset.brotli), 22);
    const auto plain = web::decompress(asset);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, it->second);
    EXPECT_EQ(web::find(asset.path), &asset);
  }
}

TEST(WebAssets, SortedByPathForLookup) {
  const auto table = web::all();
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
}

TEST(WebAssets, ARequestPathResolvesToItsPage) {
  const std::string overlay_js = first_with_prefix("/assets/overlay-");
  ASSERT_FALSE(overlay_js.empty());
  const struct {
    std::string request;
    std::string served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/overlay", "/overlay.html"},
      {"/overlay.html", "/overlay.html"},
      {"indicator", "/indicator.html"},
      {"/assets/x.js", "/index.html"},
      {"/assets", "/index.html"},
      {"/nothing/", "/index.html"},
      {"/Overlay", "/index.html"},  // exact bytes only
      {"/overlay.html/", "/index.html"},
      {overlay_js, overlay_js},
      {overlay_js.substr(1), overlay_js},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const web::Asset* asset = web::resolve(c.request);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, c.served);
  }
  EXPECT_EQ(web::find("/assets/x.js"), nullptr);
  EXPECT_EQ(web::find(""), nullptr);
}

TEST(WebAssets, TypesFollowTheExtension) {
  int html = 0, js = 0, css = 0;
  for (const auto& a : web::all()) {
    SCOPED_TRACE(std::string(a.path));
    if (a.path.ends_with(".html")) {
      EXPECT_EQ(a.mime, "text/html");
      ++html;
    } else if (a.path.ends_with(".js")) {
      EXPECT_EQ(a.mime, "text/javascript");
      ++js;
    } else if (a.path.ends_with(".css")) {
      EXPECT_EQ(a.mime, "text/css");
      ++css;
    } else {
      ADD_FAILURE() << "unexpected file in the pages' output";
    }
  }
  EXPECT_EQ(html, 3);
  EXPECT_GE(js, 4);
  EXPECT_GE(css, 3);
}

TEST(WebAssets, PagesLoadOnlyFilesOfTheTable) {
  const std::regex ref(R"re((?:src|href)="([^"]*)")re");
  const struct {
    const char* page;
    const char* root;
  } pages[] = {
      {"/index.html", "app"}, {"/overlay.html", "overlay"}, {"/indicator.html", "indicator"}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.page);
    const web::Asset* asset = web::find(p.page);
    ASSERT_NE(asset, nullptr);
    const std::string html = web::decompress(*asset).value();
    EXPECT_NE(html.find(std::string("<div id=\"") + p.root + "\"></div>"), std::string::npos);
    int refs = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it, ++refs) {
      const std::string target = (*it)[1];
      EXPECT_TRUE(target.starts_with("/assets/")) << target;
      EXPECT_NE(web::find(target), nullptr) << target;
    }
    EXPECT_GE(refs, 2);
  }
}

TEST(WebAssets, ACorruptStreamDoesNotDecompress) {
  const web::Asset& index = *web::find("/index.html");
  const web::Asset shorter{index.path, index.mime, index.brotli, index.size - 1};
  const web::Asset longer{index.path, index.mime, index.brotli, index.size + 1};
  const web::Asset cut{index.path, index.mime, index.brotli.first(index.brotli.size() / 2),
                       index.size};
  EXPECT_FALSE(web::decompress(shorter).has_value());
  EXPECT_FALSE(web::decompress(longer).has_value());
  EXPECT_FALSE(web::decompress(cut).has_value());
}
