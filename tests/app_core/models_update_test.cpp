// The update check: version parsing and comparison, manifests from a loopback server, and
// opening the download page.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app_core/models_update.hpp"
#include "tests/app_core/models_fixture.hpp"
#include "tests/support/loopback_server.hpp"

using models::semver;
using models::Version;
using models_test::Env;

TEST(Semver, Forms) {
  struct Case {
    std::string text;
    std::optional<Version> expected;
  } cases[] = {
      {" 1.2.3\n", Version{1, 2, 3}},
      {"\u00a01.2.3\u2003", Version{1, 2, 3}},
      {"01.002.3", Version{1, 2, 3}},
      {"1.+2.3", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{18446744073709551615ull, 0, 0}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.2 .3", std::nullopt},
      {"1.++2.3", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1.2.18446744073709551616", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(semver(c.text), c.expected) << c.text;
}

TEST(UpdateInfo, VersionTable) {
  struct Case {
    std::optional<std::string> latest, min;
    bool available, required;
  } cases[] = {
      {"0.10.0", {}, false, false}, {"0.10.1", {}, true, false},    {"1.0.0", {}, true, false},
      {"0.9.12", {}, false, false}, {"1.0", {}, false, false},      {{}, "0.11.0", false, true},
      {{}, "0.10.0", false, false}, {"junk", "junk", false, false},
  };
  for (auto& c : cases) {
    models::UpdateManifest m;
    m.latest = c.latest;
    m.minSupported = c.min;
    auto info = models::update_info(m, "0.10.0");
    EXPECT_EQ(info["updateAvailable"], c.available) << c.latest.value_or("-");
    EXPECT_EQ(info["updateRequired"], c.required) << c.min.value_or("-");
  }
  // A running version that does not parse makes every comparison false.
  models::UpdateManifest m;
  m.latest = "9.9.9";
  EXPECT_EQ(models::update_info(m, "dev")["updateAvailable"], false);
}

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        paths_.push_back(req.path);
        queries_.push_back(req.get_param_value("platform"));
      }
      res.status = status_;
      if (!cut_body_) {
        res.set_content(body_, "application/json");
        return;
      }
      // A head that promises more than the body brings before the connection drops.
      res.set_content_provider(body_.size() + 100, "application/json",
                               [this](size_t off, size_t, httplib::DataSink& sink) {
                                 if (off > 0) return false;
                                 sink.write(body_.data(), body_.size());
                                 return true;
                               });
    });
    running_.start(server_);
    setenv("BROOKVALE_API_BASE", running_.base().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("BROOKVALE_API_BASE");
    running_.stop();
  }
  httplib::Server server_;
  testing_support::LoopbackServer running_;
  int status_ = 200;
  std::string body_;
  bool cut_body_ = false;
  std::mutex mu_;
  std::vector<std::string> paths_, queries_;
};

TEST_F(UpdateServer, ManifestsAndFailures) {
  Env env(/*register_state=*/false);
  const std::string host = models::home_host();
  struct Case {
    int status;
    std::string body;
    std::string reply;  // compact JSON, or the rejection text
    bool ok;
  } cases[] = {
      {200, "{}",
       R"({"latest":null,"url":null,"notes":null,"updateAvailable":false,"updateRequired":false})",
       true},
      {200,
       R"({"latest":"0.11.0","url":"https://x/dl","notes":"n","minSupported":"0.10.1","extra":[1]})",
       R"({"latest":"0.11.0","url":"https://x/dl","notes":"n","updateAvailable":true,"updateRequired":true})",
       true},
      {200, R"({"latest":null,"minSupported":null})",
       R"({"latest":null,"url":null,"notes":null,"updateAvailable":false,"updateRequired":false})",
       true},
      {404, "{}", "update check failed (404 Not Found)", false},
      {503, "", "update check failed (503 Service Unavailable)", false},
      {200, R"({"latest": 5})",
       "unexpected response from " + host + ": invalid type: integer `5`, expected a string",
       false},
      {200, R"({"latest":"1.0.0","latest":"2.0.0"})",
       "unexpected response from " + host + ": duplicate field `latest`", false},
      {200, "[]",
       "unexpected response from " + host +
           ": invalid type: sequence, expected struct UpdateManifest",
       false},
      // The body is capped at 1 MiB: a manifest padded to exactly that is read, one byte more is
      // refused.
      {200, "{}" + std::string(1024 * 1024 - 2, ' '),
       R"({"latest":null,"url":null,"notes":null,"updateAvailable":false,"updateRequired":false})",
       true},
      {200, "{}" + std::string(1024 * 1024 - 1, ' '),
       "unexpected response from " + host + ": the answer is larger than 1 MiB", false},
  };
  for (auto& c : cases) {
    status_ = c.status;
    body_ = c.body;
    auto r = env.call("check_updates");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(dump_compact(*r), c.reply);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.reply);
    }
  }
  body_ = "{} x";
  auto trailing = env.call("check_updates");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("unexpected response from " + host + ": "));

  std::lock_guard lk(mu_);
  EXPECT_EQ(paths_.front(), "/api/updates/murmurline");
  EXPECT_EQ(queries_.front(), "linux");
}

TEST_F(UpdateServer, BodyLostAfterTheHead) {
  Env env(/*register_state=*/false);
  const std::string host = models::home_host();
  body_ = R"({"latest":"0.11.0")";
  cut_body_ = true;
  // The server answered: its status decides first, then the body that could not be read.
  status_ = 503;
  EXPECT_EQ(env.call("check_updates").error(), "update check failed (503 Service Unavailable)");
  status_ = 200;
  auto r = env.call("check_updates");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("unexpected response from " + host + ": ")) << r.error();
}

TEST_F(UpdateServer, BaseIsTakenAsItStands) {
  Env env(/*register_state=*/false);
  body_ = "{}";
  setenv("BROOKVALE_API_BASE", fmt::format("http://127.0.0.1:{}/", running_.port()).c_str(), 1);
  ASSERT_TRUE(env.call("check_updates"));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(paths_.back(), "//api/updates/murmurline");
  }
  setenv("BROOKVALE_API_BASE", "", 1);
  auto r = env.call("check_updates");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not reach " + models::home_host() + ": ")) << r.error();
}

TEST(OpenUpdateUrl, HttpsOnly) {
  Env env(/*register_state=*/false);
  EXPECT_TRUE(env.call("open_update_url", json{{"url", "https://"}}));
  EXPECT_TRUE(env.call("open_update_url", json{{"url", "https://example.invalid/dl"}}));
  for (const char* bad : {"http://example.invalid", "HTTPS://example.invalid", "https:/x", "",
                          "file:///etc/passwd", " https://x"}) {
    auto r = env.call("open_update_url", json{{"url", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "refusing to open a non-https url");
  }
  EXPECT_EQ(env.launcher->opened(),
            (std::vector<std::string>{"https://", "https://example.invalid/dl"}));
  env.launcher->set_failure("no handler for https");
  EXPECT_EQ(env.call("open_update_url", json{{"url", "https://x"}}).error(),
            "could not open the browser: no handler for https");
}
