// Serving the pages from the asset table: the path rules, the types, the CSP on HTML only, and the
// bytes as stored; plus the origin test every bridge call and navigation goes through.
#include "desktop/serve.hpp"

#include <gtest/gtest.h>

#include "config/windows.hpp"
#include "web/assets.hpp"

namespace {

TEST(Serve, PathRulesTypesAndPolicy) {
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/overlay", "/overlay.html"},
      {"/indicator.html", "/indicator.html"},
      {"/assets/x.js", "/index.html"},
      {"/no/such/page", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = desktop::serve(c.request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, c.served);
    EXPECT_EQ(r->mime, "text/html");
    EXPECT_EQ(r->csp, config::kContentSecurityPolicy);
    EXPECT_NE(r->body.find("<!doctype html>"), std::string::npos);
  }
}

TEST(Serve, EveryStoredFileDecompressesWithItsTypeAndPolicyOnHtmlOnly) {
  ASSERT_FALSE(web::all().empty());
  for (const web::Asset& a : web::all()) {
    SCOPED_TRACE(a.path);
    auto r = desktop::serve(a.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, a.path);
    EXPECT_EQ(r->mime, a.mime);
    EXPECT_FALSE(r->body.empty());
    const bool html = std::string_view(a.path).ends_with(".html");
    EXPECT_EQ(r->mime == "text/html", html);
    EXPECT_EQ(r->csp.empty(), !html);
    if (std::string_view(a.path).ends_with(".js")) {
      EXPECT_EQ(r->mime, "text/javascript");
    }
    if (std::string_view(a.path).ends_with(".css")) {
      EXPECT_EQ(r->mime, "text/css");
    }
  }
}

TEST(Serve, OnlyOurOriginIsOurs) {
  const std::pair<const char*, bool> cases[] = {
      {"murmurline://localhost/", true},
      {"murmurline://localhost", true},
      {"murmurline://localhost/overlay.html", true},
      {"murmurline://localhost.evil/", false},
      {"murmurline://localhostx/", false},
      {"murmurline://other/", false},
      {"https://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (auto& [uri, ours] : cases) EXPECT_EQ(desktop::is_app_uri(uri), ours) << uri;
}

}  // namespace
