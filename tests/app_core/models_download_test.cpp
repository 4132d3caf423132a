// Model downloads against a scripted model server on 127.0.0.1, and engine packs built here.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app_core/models.hpp"
#include "app_core/models_download.hpp"
#include "telemetry/telemetry.hpp"
#include "tests/app_core/models_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/patience.hpp"

using models_test::Env;
using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string blob(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

// A ZIP archive written by libzip: (name, data) entries, stored or deflated.
std::string make_zip(const fs::path& path,
                     const std::vector<std::pair<std::string, std::string>>& entries,
                     bool store = false) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << name;
    if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return read_file(path);
}

class Downloads : public ::testing::Test {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  void SetUp() override {
    server_.Get(R"(/models/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lk(mu_);
        ranges_.push_back(req.has_header("Range") ? req.get_header_value("Range") : "");
        h = script_;
      }
      h(req, res);
    });
    running_.start(server_);
    cfg_ = models::DownloadConfig::built_in();
    cfg_.models_url = running_.base() + "/models";
  }

  void TearDown() override {
    stopping_ = true;
    models::testing::set_download_config(std::nullopt);
    running_.stop();
  }

  void serve(Handler h) {
    std::lock_guard lk(mu_);
    script_ = std::move(h);
  }
  // The whole body in one chunk with no stated length, whatever range was asked for.
  static void send_unsized(httplib::Response& res, std::string content) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [content](size_t off, httplib::DataSink& sink) {
                                       if (off == 0)
                                         sink.write(content.data(), content.size());
                                       else
                                         sink.done();
                                       return true;
                                     });
  }
  // The whole file, with the server's own range support (206 with the right Content-Range).
  void serve_file(std::string content) {
    serve([content](const httplib::Request&, httplib::Response& res) {
      res.set_content(content, "application/octet-stream");
    });
  }
  std::vector<std::string> ranges() {
    std::lock_guard lk(mu_);
    return ranges_;
  }

  Result<fs::path> fetch(const std::string& id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    return models::download(env_.app, id, flag, cfg_);
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& e : env_.app.events_named("model:progress")) out.push_back(json(e.payload));
    return out;
  }
  fs::path tiny() { return env_.cfg / "models/ggml-tiny.bin"; }
  fs::path tiny_part() { return env_.cfg / "models/ggml-tiny.bin.part"; }

  Env env_;
  httplib::Server server_;
  testing_support::LoopbackServer running_;
  std::mutex mu_;
  Handler script_;
  std::vector<std::string> ranges_;
  std::atomic<bool> stopping_{false};
  models::DownloadConfig cfg_;
};

}  // namespace

TEST_F(Downloads, FreshDownload) {
  std::string content = blob(300000);
  serve_file(content);
  auto r = fetch("tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, tiny());
  EXPECT_EQ(read_file(tiny()), content);
  EXPECT_FALSE(fs::exists(tiny_part()));
  EXPECT_EQ(ranges(), std::vector<std::string>{""});
  auto p = progress();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(dump_compact(env_.app.events_named("model:progress").back().payload),
            R"({"quant":"tiny","received":300000,"total":300000})");
}

TEST_F(Downloads, ResumeWithA206) {
  std::string content = blob(300000);
  write_file(tiny_part(), content.substr(0, 1000));
  serve_file(content);
  cfg_.now = [] { return models::DownloadConfig::Clock::time_point{}; };  // final event only
  auto r = fetch("tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(tiny()), content);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
  auto p = progress();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["received"], 300000);
  EXPECT_EQ(p[0]["total"], 300000);

  // An empty partial file is no resume point.
  fs::remove(tiny());
  write_file(tiny_part(), "");
  ASSERT_TRUE(fetch("tiny"));
  EXPECT_EQ(ranges().back(), "");
}

TEST_F(Downloads, ServerIgnoringTheRangeRestartsTheFile) {
  std::string content = blob(200000, 7);
  write_file(tiny_part(), std::string(5000, 'z'));
  serve([content](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    send_unsized(res, content);
  });
  auto r = fetch("tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(tiny()), content);
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=5000-"});
  // No stated length: total stays at its starting value.
  for (auto& p : progress()) EXPECT_EQ(p["total"], 0);
  EXPECT_EQ(progress().back()["received"], 200000);
}

TEST_F(Downloads, WrongContentRangeStartsOver) {
  std::string content = blob(100000, 3);
  write_file(tiny_part(), content.substr(0, 4000));
  serve([content](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Range")) {
      res.set_content(content, "application/octet-stream");
      return;
    }
    // Bytes from the start, labelled as such: not what was asked for.
    res.status = 206;
    res.set_header("Content-Range",
                   fmt::format("bytes 0-{}/{}", content.size() - 1, content.size()));
    send_unsized(res, content);
  });
  auto r = fetch("tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(tiny()), content);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=4000-", ""}));
}

TEST_F(Downloads, ErrorStatusLeavesThePartialFileUntouched) {
  serve([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such model", "text/plain");
  });
  auto r = fetch("tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("download failed: HTTP status 404 Not Found for url "
                                   "(http://127.0.0.1:{}/models/ggml-tiny.bin)",
                                   running_.port()));
  EXPECT_FALSE(fs::exists(tiny_part()));

  write_file(tiny_part(), "abc");
  r = fetch("tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(tiny_part()), "abc");

  serve([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  r = fetch("tiny");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download failed: unexpected HTTP status 204 No Content"))
      << r.error();
  EXPECT_EQ(read_file(tiny_part()), "abc");
}

TEST_F(Downloads, RangeNotSatisfiable) {
  std::string content = blob(5000, 4);
  write_file(tiny_part(), content);
  std::string complete = "bytes */5000";
  serve([&complete](const httplib::Request&, httplib::Response& res) {
    res.status = 416;
    res.set_header("Content-Range", complete);
  });
  // The partial file already holds the whole file: it is completed.
  auto r = fetch("tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(tiny()), content);
  EXPECT_EQ(dump_compact(env_.app.events_named("model:progress").back().payload),
            R"({"quant":"tiny","received":5000,"total":5000})");

  // A 416 for another size is a failure and the partial file stays as it was.
  fs::remove(tiny());
  write_file(tiny_part(), content.substr(0, 3000));
  r = fetch("tiny");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download failed: HTTP status 416 Range Not Satisfiable"));
  EXPECT_EQ(read_file(tiny_part()), content.substr(0, 3000));
  complete = "bytes */*";
  EXPECT_FALSE(fetch("tiny"));

  // A partial file longer than the whole file can never be resumed: it starts over.
  write_file(tiny_part(), content + "stale tail");
  serve([&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Range")) return res.set_content(content, "application/octet-stream");
    res.status = 416;
    res.set_header("Content-Range", "bytes */5000");
  });
  r = fetch("tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(tiny()), content);
  auto asked = ranges();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[asked.size() - 2], "bytes=5010-");
  EXPECT_EQ(asked.back(), "");
}

TEST_F(Downloads, DisconnectMidBodyKeepsThePartForTheNextAttempt) {
  std::string content = blob(400000, 5);
  std::atomic<bool> cut{true};
  serve([&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range") || !cut) {
      res.set_content(content, "application/octet-stream");
      return;
    }
    // The provider owns its bytes: the server may still be sending when the test has ended.
    auto body = std::make_shared<const std::string>(content);
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body](size_t off, size_t, httplib::DataSink& sink) {
                               if (off >= 100000) return false;  // drop the connection
                               sink.write(body->data() + off, 100000 - off);
                               return true;
                             });
  });
  auto r = fetch("tiny");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download interrupted: ")) << r.error();
  EXPECT_EQ(read_file(tiny_part()), content.substr(0, 100000));

  cut = false;
  r = fetch("tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(tiny()), content);
  EXPECT_EQ(ranges().back(), "bytes=100000-");
}

TEST_F(Downloads, ShortRangeIsTheWrongRangeCase) {
  // A 206 that stops short of its stated complete length is not the rest of the file: the
  // download starts over rather than finish a truncated model.
  std::string content = blob(300000, 41);
  write_file(tiny_part(), content.substr(0, 1000));
  serve([content](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Range")) {
      res.set_content(content, "application/octet-stream");
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes 1000-1999/{}", content.size()));
    send_unsized(res, content.substr(1000, 1000));
  });
  auto r = fetch("tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(tiny()), content);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000-", ""}));
}

TEST_F(Downloads, BodyShorterThanTheCompleteLengthKeepsThePart) {
  // The range is labelled as running to the end, but the body holds only 1,000 bytes: the
  // client sees a complete response, the file is still short.
  std::string content = blob(300000, 43);
  write_file(tiny_part(), content.substr(0, 1000));
  serve([content](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range",
                   fmt::format("bytes 1000-{}/{}", content.size() - 1, content.size()));
    send_unsized(res, content.substr(1000, 1000));
  });
  auto r = fetch("tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download interrupted: the file holds 2000 of its 300000 bytes");
  EXPECT_FALSE(fs::exists(tiny()));
  EXPECT_EQ(read_file(tiny_part()), content.substr(0, 2000));

  // The next attempt resumes where this one stopped.
  serve_file(content);
  r = fetch("tiny");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(tiny()), content);
  EXPECT_EQ(ranges().back(), "bytes=2000-");
}

TEST_F(Downloads, ResumeCarriesTheFirstValidatorInIfRange) {
  struct Case {
    const char* header;
    const char* value;
  };
  const Case cases[] = {{"ETag", "\"v1-abc\""}, {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    fs::remove(tiny());
    fs::remove(tiny_part());
    std::string old_file = blob(200000, 47), new_file = blob(250000, 53);
    std::mutex seen_mu;
    std::vector<std::string> if_range;
    std::atomic<bool> cut{true};
    serve([&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(seen_mu);
        if_range.push_back(req.has_header("If-Range") ? req.get_header_value("If-Range") : "");
      }
      if (cut) {
        // The first answer names its version, then the connection drops mid-body.
        res.set_header(c.header, c.value);
        auto body = std::make_shared<const std::string>(old_file);
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t off, size_t, httplib::DataSink& sink) {
                                   if (off >= 50000) return false;
                                   sink.write(body->data() + off, 50000 - off);
                                   return true;
                                 });
        return;
      }
      // The file has changed since: the validator no longer matches, so the whole new file
      // comes with 200 (what a server does with a stale "If-Range").
      res.status = 200;
      send_unsized(res, new_file);
    });
    auto r = fetch("tiny");
    ASSERT_FALSE(r);
    ASSERT_EQ(read_file(tiny_part()).size(), 50000u);
    cut = false;
    r = fetch("tiny");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(tiny()), new_file);
    std::lock_guard lk(seen_mu);
    EXPECT_EQ(if_range, (std::vector<std::string>{"", c.value}));
  }
}

TEST_F(Downloads, EmptyBodyCompletesAtOnce) {
  serve_file("");
  auto r = fetch("speakers");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(*r), "");
  EXPECT_EQ(dump_compact(env_.app.events_named("model:progress").back().payload),
            R"({"quant":"speakers","received":0,"total":0})");
}

TEST_F(Downloads, ProgressIsThrottledOnTheInjectedClock) {
  std::string content = blob(64 * 1024 * 8, 9);
  // Eight pieces, flushed one by one with a pause, so they arrive as separate chunks.
  // The provider owns its bytes: the server may still be sending when the test has ended.
  auto body = std::make_shared<const std::string>(content);
  serve([body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body](size_t off, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(10ms);
                               sink.write(body->data() + off, 64 * 1024);
                               return true;
                             });
  });
  // A clock that never moves: only the final event.
  cfg_.now = [] { return models::DownloadConfig::Clock::time_point{}; };
  ASSERT_TRUE(fetch("tiny"));
  ASSERT_EQ(progress().size(), 1u);

  // A clock that moves 1 s per look: an event for chunks as they come, then the final one.
  env_.app.clear();
  auto ticks = std::make_shared<std::atomic<int>>(0);
  cfg_.now = [ticks] { return models::DownloadConfig::Clock::time_point{} + 1s * (++*ticks); };
  ASSERT_TRUE(fetch("tiny"));
  auto p = progress();
  ASSERT_GE(p.size(), 3u);
  for (size_t i = 1; i < p.size(); ++i) {
    EXPECT_EQ(p[i]["total"], content.size());
    EXPECT_GE(p[i]["received"].get<uint64_t>(), p[i - 1]["received"].get<uint64_t>());
  }
  EXPECT_EQ(p.back()["received"], content.size());
}

TEST_F(Downloads, TwoDownloadsAtOnce) {
  std::string a = blob(300000, 11), b = blob(250000, 12);
  serve([&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.path.ends_with("ggml-tiny.bin") ? a : b, "application/octet-stream");
  });
  Result<fs::path> ra, rb;
  std::thread t([&] { ra = fetch("tiny"); });
  rb = fetch("speakers");
  t.join();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(read_file(*ra), a);
  EXPECT_EQ(read_file(*rb), b);
}

TEST_F(Downloads, RedirectsOnlyToHttps) {
  // A TLS server of the test's own, trusted through the configuration's extra trust file.
  testing_support::TempDir tls;
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem 2>/dev/null",
      tls.path().string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer secure((tls / "cert.pem").c_str(), (tls / "key.pem").c_str());
  std::string content = blob(50000, 13);
  secure.Get("/models/ggml-tiny.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(content, "application/octet-stream");
  });
  testing_support::LoopbackServer secure_running;
  secure_running.start(secure);
  cfg_.ca_file = (tls / "cert.pem").string();

  serve([&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(fmt::format("https://127.0.0.1:{}{}", secure_running.port(), req.path), 302);
  });
  auto r = fetch("tiny");
  EXPECT_TRUE(r) << r.error();
  if (r) {
    EXPECT_EQ(read_file(tiny()), content);
  }

  // To plain http: not followed, and nothing written.
  fs::remove(tiny());
  serve([&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fmt::format("http://127.0.0.1:{}/elsewhere", running_.port()), 302);
  });
  r = fetch("tiny");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download failed: ")) << r.error();
  EXPECT_FALSE(fs::exists(tiny_part()));

  secure_running.stop();
}

TEST_F(Downloads, CommandEventsAndTheSlot) {
  models::testing::set_download_config(cfg_);
  std::string content = blob(100000, 21);
  serve_file(content);
  // The slot is empty when the final event goes out.
  std::atomic<int> slot_seen{-1};
  env_.app.listen("model:done", [&](const ojson&) { slot_seen = env_.state->downloading(); });

  auto [tx, rx] = chan::channel<telemetry::Msg>();
  env_.state->telemetry_handle = telemetry::Telemetry::on_channel(std::move(tx));
  auto tracked = [&rx] {
    std::vector<std::string> got;
    while (auto m = rx.try_recv())
      if (auto* t = std::get_if<telemetry::msg::Track>(&*m)) got.push_back(t->event.e);
    return got;
  };

  EXPECT_EQ(env_.call("download_model", json{{"quant", "TINY"}}).error(),
            "unknown quantization: TINY");
  EXPECT_TRUE(tracked().empty()) << "a refused download is not counted";
  auto r = env_.call("download_model", json{{"quant", "tiny"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tracked(), std::vector<std::string>{"model_download"});
  ASSERT_GE(env_.app.wait_for("model:done", 30s), 0);
  // Listeners run just after the event is recorded.
  testing_support::poll_until([&] { return slot_seen != -1; });
  EXPECT_EQ(slot_seen, 0);
  auto events = env_.app.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "model:progress");
  EXPECT_EQ(dump_compact(events.back().payload),
            fmt::format(R"({{"path":"{}","quant":"tiny"}})", tiny().string()));
  EXPECT_EQ(read_file(tiny()), content);
}

TEST_F(Downloads, CancelASlowDripAndRefuseASecondDownload) {
  models::testing::set_download_config(cfg_);
  serve([this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [this](size_t, httplib::DataSink& sink) {
                                       if (stopping_) return false;
                                       std::this_thread::sleep_for(20ms);
                                       return sink.write("x", 1);
                                     });
  });
  ASSERT_TRUE(env_.call("download_model", json{{"quant", "tiny"}}));
  EXPECT_EQ(env_.call("download_model", json{{"quant", "speakers"}}).error(),
            "a download is already in progress");
  EXPECT_EQ(env_.call("download_model", json{{"quant", "nope"}}).error(),
            "unknown quantization: nope");
  EXPECT_EQ(env_.call("delete_models").error(),
            "wait for the running download to finish (or cancel it) first");
  // Wait until bytes arrive, then cancel.
  ASSERT_TRUE(testing_support::poll_until(
      [&] { return fs::exists(tiny_part()) && fs::file_size(tiny_part()) > 0; }));
  ASSERT_TRUE(env_.call("cancel_download"));
  ASSERT_GE(env_.app.wait_for("model:error", 30s), 0);
  EXPECT_EQ(dump_compact(env_.app.events().back().payload),
            R"({"message":"download cancelled","quant":"tiny"})");
  EXPECT_FALSE(env_.state->downloading());
  EXPECT_TRUE(fs::exists(tiny_part())) << "the partial file is kept";
  EXPECT_TRUE(env_.call("cancel_download")) << "with nothing running";
}

TEST_F(Downloads, CancelBeforeTheResponseHead) {
  // The server holds the head back until the cancel is in. The task then goes on to the first
  // chunk and ends there; a failing status ends it with its own text instead.
  models::testing::set_download_config(cfg_);
  struct Case {
    int status;
    std::string message;
  };
  const Case cases[] = {
      {200, "download cancelled"},
      {404, "download failed: HTTP status 404 Not Found for url ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto release = std::make_shared<std::atomic<bool>>(false);
    serve([this, release, status = c.status](const httplib::Request&, httplib::Response& res) {
      while (!*release && !stopping_) std::this_thread::sleep_for(5ms);
      res.status = status;
      res.set_content(std::string(50000, 'm'), "application/octet-stream");
    });
    const size_t asked = ranges().size();
    const size_t errors = env_.app.events_named("model:error").size();
    ASSERT_TRUE(env_.call("download_model", json{{"quant", "tiny"}}));
    testing_support::poll_until([&] { return ranges().size() != asked; });
    ASSERT_EQ(ranges().size(), asked + 1) << "the request reached the server";
    ASSERT_TRUE(env_.call("cancel_download"));
    *release = true;
    testing_support::poll_until(
        [&] { return env_.app.events_named("model:error").size() != errors; });
    auto errs = env_.app.events_named("model:error");
    ASSERT_EQ(errs.size(), errors + 1);
    EXPECT_TRUE(errs.back().payload["message"].get<std::string>().starts_with(c.message))
        << dump_compact(errs.back().payload);
    EXPECT_FALSE(fs::exists(tiny()));
    EXPECT_FALSE(env_.state->downloading());
  }
}

TEST_F(Downloads, CancelAfterTheLastChunkIsNotSeen) {
  std::string content = blob(300000, 31);
  serve_file(content);
  // The clock is read after each chunk is written: the flag goes up once the last one is in.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  cfg_.now = [flag, part = tiny_part(), size = content.size()] {
    std::error_code ec;
    if (fs::file_size(part, ec) == size) flag->store(true);
    return models::DownloadConfig::Clock::time_point{};
  };
  auto r = models::download(env_.app, "tiny", flag, cfg_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(read_file(tiny()), content);

  // A body with no data has no chunk to notice the flag at.
  serve_file("");
  r = models::download(env_.app, "speakers", flag, cfg_);
  ASSERT_TRUE(r) << r.error();
}

TEST_F(Downloads, EnginePackIsVerifiedThenUnpacked) {
  testing_support::TempDir work;
  std::string pack = make_zip(work / "pack.zip", {{"build/bin/libllama.so", blob(3000, 1)},
                                                  {"build/bin/libggml.so", blob(2000, 2)},
                                                  {"build/", ""},
                                                  {"LICENSE", "text"}});
  serve_file(pack);
  auto digest = models::sha256_file(work / "pack.zip");
  ASSERT_TRUE(digest);

  // Wrong digest: the pack is deleted and nothing is unpacked.
  cfg_.engine_pack_sha256 = std::string(64, '0');
  auto r = fetch("aiengine");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("integrity"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(env_.cfg / "llm" / models::kEnginePackFile));
  EXPECT_FALSE(fs::exists(env_.cfg / "llm/bin"));

  cfg_.engine_pack_sha256 = *digest;
  r = fetch("aiengine");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, env_.cfg / "llm/bin");
  EXPECT_EQ(read_file(env_.cfg / "llm/bin/libllama.so"), blob(3000, 1));
  EXPECT_EQ(read_file(env_.cfg / "llm/bin/libggml.so"), blob(2000, 2));
  EXPECT_EQ(read_file(env_.cfg / "llm/bin/LICENSE"), "text");
  EXPECT_FALSE(fs::exists(env_.cfg / "llm" / models::kEnginePackFile));
  auto rows = models::ai_models(env_.app);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["installed"], true);
}

TEST(UnzipFlat, HostileAndBrokenPacks) {
  testing_support::TempDir work;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;                 // empty: succeeds
    std::vector<std::string> present;  // files expected in the destination
  } cases[] = {
      {"flat names, later duplicate wins",
       {{"a/lib.so", "first"}, {"b/lib.so", "second"}, {"./x/./y.so", "y"}},
       "",
       {"lib.so", "y.so"}},
      {"parent above the root",
       {{"ok.so", "1"}, {"../x", "2"}},
       "bad entry in engine pack",
       {"ok.so"}},
      {"climbing with backslashes", {{"a\\..\\..\\x", "2"}}, "bad entry in engine pack", {}},
      {"absolute path", {{"/etc/x", "2"}}, "bad entry in engine pack", {}},
      {"absolute with a backslash", {{"\\x", "2"}}, "bad entry in engine pack", {}},
      {"ends in a dot component", {{"a/.", "2"}}, "bad entry in engine pack", {}},
      {"ends in a parent component", {{"a/b/..", "2"}}, "bad entry in engine pack", {}},
      {"climbing that comes back down", {{"a/../b/c.so", "c"}}, "", {"c.so"}},
      {"directory entries are skipped", {{"dir/", ""}, {"dir\\", ""}, {"dir/f", "f"}}, "", {"f"}},
  };
  int n = 0;
  for (auto& c : cases) {
    fs::path zip = work / fmt::format("case{}.zip", n);
    fs::path dest = work / fmt::format("dest{}", n++);
    make_zip(zip, c.entries);
    auto st = models::unzip_flat(zip, dest);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), c.error) << c.name;
    }
    std::vector<std::string> found;
    if (fs::exists(dest))
      for (auto& e : fs::directory_iterator(dest)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.present) << c.name;
    if (std::string(c.name).starts_with("flat")) {
      EXPECT_EQ(read_file(dest / "lib.so"), "second");
    }
  }
  EXPECT_FALSE(fs::exists(work / "x"));
  EXPECT_FALSE(fs::exists(work / "etc"));
}

TEST(UnzipFlat, BadChecksumNotAZipAndTheSizeCap) {
  testing_support::TempDir work;
  std::string data = blob(10000, 8);
  std::string zip = make_zip(work / "crc.zip", {{"lib.so", data}}, /*store=*/true);
  // Flip one byte of the stored data (it follows the 30-byte local header and the name).
  zip[30 + 6 + 100] ^= 0x55;
  write_file(work / "crc.zip", zip);
  auto st = models::unzip_flat(work / "crc.zip", work / "out");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("CRC"), std::string::npos) << st.error();
  EXPECT_FALSE(fs::exists(work / "out/lib.so"));

  write_file(work / "not.zip", "plain text");
  st = models::unzip_flat(work / "not.zip", work / "out2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("bad engine pack: ")) << st.error();

  st = models::unzip_flat(work / "missing.zip", work / "out3");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No such file or directory");

  make_zip(work / "big.zip", {{"a.so", std::string(6000, 'a')}, {"b.so", std::string(6000, 'b')}});
  st = models::unzip_flat(work / "big.zip", work / "out4", 10000);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("bad engine pack: ")) << st.error();
  EXPECT_FALSE(fs::exists(work / "out4/b.so"));
  EXPECT_FALSE(fs::exists(work / "out4/b.part"));

  // A file that cannot take its place (a folder of that name is in the way) fails the unpack.
  fs::create_directories(work / "out5/a.so/inside");
  st = models::unzip_flat(work / "big.zip", work / "out5");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Is a directory");
  EXPECT_FALSE(fs::exists(work / "out5/a.part"));
}

TEST(UnzipFlat, LinksAreNeverCreated) {
  testing_support::TempDir work;
  int err = 0;
  zip_t* z = zip_open((work / "links.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  std::string target = "/etc/passwd", body = "lib";
  zip_int64_t link =
      zip_file_add(z, "evil.so", zip_source_buffer(z, target.data(), target.size(), 0), 0);
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(link), 0, ZIP_OPSYS_UNIX,
                                   (S_IFLNK | 0777u) << 16);
  zip_file_add(z, "real.so", zip_source_buffer(z, body.data(), body.size(), 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  ASSERT_TRUE(models::unzip_flat(work / "links.zip", work / "out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "out/evil.so")));
  EXPECT_EQ(read_file(work / "out/real.so"), "lib");

  // An existing link at the temporary name is not written through.
  fs::create_directories(work / "out2");
  fs::create_symlink(work / "victim", work / "out2/real.part");
  auto st = models::unzip_flat(work / "links.zip", work / "out2");
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(work / "victim"));
}
