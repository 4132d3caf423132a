// The page operations' guards: which operations are granted, the URL opener's scope, the
// dialogs' case-blind filters and the paths a file drop hands to the page.
#include "desktop/operations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>

namespace {

TEST(Operations, GrantedAndRefused) {
  for (const char* op :
       {"app_info", "window_geometry", "window_move", "window_start_drag", "primary_monitor",
        "open_dialog", "save_dialog", "clipboard_write", "clipboard_read", "open_url",
        "message_dialog", "events_ready", "window_start_resize"})
    EXPECT_TRUE(desktop::is_granted(op)) << op;
  // Pages never size, show, hide, close or create windows, nor reach the login or hot-key services.
  for (const char* op : {"window_resize", "window_show", "window_hide", "window_close",
                         "window_create", "set_autostart", "register_hotkey", "", "APP_INFO"})
    EXPECT_FALSE(desktop::is_granted(op)) << op;
  EXPECT_EQ(desktop::refused_text("window_hide"), "operation `window_hide` is not allowed");
}

TEST(Operations, OpenUrlOnlyInsideTheMakersSite) {
  const std::string site = "https://murmurline.invalid";
  const std::pair<const char*, bool> cases[] = {
      {"https://murmurline.invalid", true},
      {"https://murmurline.invalid/", true},
      {"https://murmurline.invalid/help/start?x=1#top", true},
      {"https://MURMURLINE.invalid/", true},
      {"http://murmurline.invalid/", false},
      {"https://murmurline.invalid.evil.com/", false},
      {"https://evil.com/murmurline.invalid", false},
      {"https://user@murmurline.invalid/", false},
      {"https://user:pw@murmurline.invalid/", false},
      {"https://murmurline.invalid:8443/", false},
      {"mailto:hello@murmurline.invalid", false},
      {"tel:+123", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"", false},
  };
  for (auto& [url, ok] : cases)
    EXPECT_EQ(desktop::check_site_url(url, site).has_value(), ok) << url;
  // A site with a path: only that path and below, at a segment boundary.
  EXPECT_TRUE(desktop::check_site_url("https://ex.org/app/x", "https://ex.org/app"));
  EXPECT_TRUE(desktop::check_site_url("https://ex.org/app", "https://ex.org/app/"));
  EXPECT_FALSE(desktop::check_site_url("https://ex.org/apple", "https://ex.org/app"));
  EXPECT_FALSE(desktop::check_site_url("https://ex.org/", "https://ex.org/app"));
}

TEST(Operations, DialogFiltersAreCaseBlind) {
  const std::pair<const char*, const char*> cases[] = {
      {"mp3", "*.[mM][pP]3"},   {".wav", "*.[wW][aA][vV]"},
      {"*.m4a", "*.[mM]4[aA]"}, {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"a*b", "*.[aA][*][bB]"},
  };
  for (auto& [ext, glob] : cases) EXPECT_EQ(desktop::case_blind_glob(ext), glob) << ext;
}

TEST(Operations, DroppedUrisBecomeLocalPaths) {
  const std::string uris[] = {
      "file:///home/ann/talk.mp3",
      "file:///home/ann/Meeting%20notes%20%C3%BC%23%25.wav",  // space, ü, # and % decoded
      "file://localhost/srv/a.m4a",
      "file://otherhost/srv/b.wav",    // another machine's file
      "https://example.com/c.mp3",     // not a file
      "sftp://host/d.wav",             //
      "file:relative.wav",             // malformed
      "file:///tmp/not-utf8-%FF.wav",  // a page cannot hold this path
      "file:///tmp/x.wav#frag",        // a fragment is not part of a file URI
      "",                              //
      "/home/ann/plain-path.wav",      // not a URI
      "file:///home/ann/last.flac",
  };
  EXPECT_EQ(desktop::dropped_paths(uris),
            (std::vector<std::string>{"/home/ann/talk.mp3", "/home/ann/Meeting notes ü#%.wav",
                                      "/srv/a.m4a", "/home/ann/last.flac"}));
  EXPECT_TRUE(desktop::dropped_paths({}).empty());
}

TEST(Operations, ResizeEdgesAreTheEightGdkEdges) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"north-west", 0},
      {"north", 1},
      {"north-east", 2},
      {"west", 3},
      {"east", 4},
      {"south-west", 5},
      {"south", 6},
      {"south-east", 7},
      {"", std::nullopt},
      {"South", std::nullopt},
      {"centre", std::nullopt},
  };
  for (auto& [name, edge] : cases) EXPECT_EQ(desktop::resize_edge(name), edge) << name;
}

TEST(Operations, APageThatKeepsEndingIsReloadedWithPausesThenGivenUp) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  std::deque<Clock::time_point> recent;
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(desktop::reload_delay(recent, t0), 0ms);
  EXPECT_EQ(desktop::reload_delay(recent, t0 + 2s), 1000ms);
  EXPECT_EQ(desktop::reload_delay(recent, t0 + 6s), 3000ms);
  EXPECT_EQ(desktop::reload_delay(recent, t0 + 10s), std::nullopt) << "the fourth within a minute";
  // Ends that lie a minute back no longer count: a page that ends now and then always returns.
  recent.clear();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(desktop::reload_delay(recent, t0 + i * 61s), 0ms) << i;
}

}  // namespace
