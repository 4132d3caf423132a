#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "telemetry/queue.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/upload.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/telemetry/test_server.hpp"

namespace {

using telemetry::Telemetry;
using telemetry_test::Answer;
using telemetry_test::EnvGuard;
using telemetry_test::FakeClock;
using telemetry_test::TestServer;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr const char* kId = "0123456789abcdef";

std::string batch(const std::string& events) {
  return std::string(R"({"app":"murmurline","events":[)") + events +
         R"(],"installId":"0123456789abcdef","os":"linux","version":"0.10.0"})";
}

// One telemetry run against `base` with a settable clock: no timeouts unless `poll` says so.
// Messages go through the wrappers so that `settle` can wait until the worker has handled all of
// them before the test moves the clock; `finish` joins the worker so every file and request can be
// checked afterwards.
struct WorkerRun {
  WorkerRun(const fs::path& dir, const std::string& base, bool analytics,
            std::chrono::milliseconds poll = std::chrono::hours(1),
            std::chrono::milliseconds request_timeout = std::chrono::seconds(20)) {
    env.set("BROOKVALE_API_BASE", base.c_str());
    telemetry::Options o;
    o.poll = poll;
    o.request_timeout = request_timeout;
    o.close_wait = std::chrono::milliseconds(0);
    o.clock = clock.fn();
    o.after_step = [this] {
      std::lock_guard lk(mu);
      ++steps;
      cv.notify_all();
    };
    t = Telemetry::start(dir, "murmurline", "0.10.0", analytics, o, &worker);
  }
  ~WorkerRun() {
    if (worker.joinable()) finish();
  }
  void track(const std::string& name) {
    ++sent;
    t.track(name);
  }
  void value(const std::string& name, double v) {
    ++sent;
    t.track_value(name, v);
  }
  void analytics(bool on) {
    ++sent;
    t.set_analytics(on);
  }
  // Waits until the worker has started and handled every message sent so far.
  void settle() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return steps >= sent + 1; });
  }
  void advance(long ms) {
    settle();
    clock.advance(ms);
  }
  void finish() {
    t.close();
    worker.join();
  }
  EnvGuard env;
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  size_t steps = 0;
  size_t sent = 0;
  std::thread worker;
  Telemetry t;
};

TEST(TelemetryWorker, TwentiethEventSendsOneSortedBatchAndCloseSendsAppClose) {
  TempDir dir;
  write_file(dir / "telemetry-id", kId);
  TestServer server;
  WorkerRun run(dir.path(), server.base(), true);
  for (int i = 0; i < 17; ++i) run.track("e" + std::to_string(i));
  run.value("live_stop", 2.5);
  run.value("odd", NAN);
  run.advance(1500);
  run.track("last");
  auto reqs = server.wait_for(1);
  ASSERT_EQ(reqs.size(), 1u);
  std::string events;
  for (int i = 0; i < 17; ++i) events += R"({"e":"e)" + std::to_string(i) + R"("},)";
  events += R"({"d":2.5,"e":"live_stop"},{"d":null,"e":"odd"},{"e":"last"})";
  EXPECT_EQ(reqs[0].path, "/api/telemetry");
  EXPECT_EQ(reqs[0].body, batch(events));
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_FALSE(reqs[0].has_expect);
  EXPECT_FALSE(reqs[0].has_user_agent);

  run.advance(250);
  run.finish();
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, batch(R"({"d":1750.0,"e":"app_close"})"));
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
  EXPECT_EQ(read_file(dir / "telemetry-id"), kId);
}

TEST(TelemetryWorker, SmallBatchWaitsUntilThirtySecondsAfterTheLastAttempt) {
  TempDir dir;
  write_file(dir / "telemetry-id", kId);
  TestServer server;
  WorkerRun run(dir.path(), server.base(), true);
  run.track("a");
  run.track("b");
  run.advance(29999);
  run.track("c");  // 29.999 s: not yet
  run.advance(1);
  run.track("d");
  auto reqs = server.wait_for(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, batch(R"({"e":"a"},{"e":"b"},{"e":"c"},{"e":"d"})"));
}

TEST(TelemetryWorker, TimeoutPassFlushesOnceThirtySecondsHavePassed) {
  TempDir dir;
  write_file(dir / "telemetry-id", kId);
  TestServer server;
  WorkerRun run(dir.path(), server.base(), true, std::chrono::milliseconds(2));
  run.track("x");
  run.advance(30000);
  auto reqs = server.wait_for(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, batch(R"({"e":"x"})"));
}

TEST(TelemetryWorker, OnlyA2xxAnswerEmptiesTheQueue) {
  struct Case {
    const char* name;
    Answer first;
    bool kept;
  };
  const Case cases[] = {
      {"204", {204, false}, false}, {"200", {200, false}, false}, {"404", {404, false}, true},
      {"500", {500, false}, true},  {"hang", {204, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "telemetry-id", kId);
    TestServer server;
    server.script({c.first});
    {
      // The hanging answer outlasts this request time-out.
      WorkerRun run(dir.path(), server.base(), true, std::chrono::hours(1),
                    std::chrono::milliseconds(c.first.hang ? 200 : 20000));
      for (int i = 0; i < 20; ++i) run.track("k");
      server.wait_for(1);
      run.finish();
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto close_events = json::parse(reqs[1].body)["events"];
    EXPECT_EQ(close_events.size(), c.kept ? 21u : 1u);
    EXPECT_EQ(close_events.back()["e"], "app_close");
  }
}

TEST(TelemetryWorker, FailedSendsKeepTheNewestFiveHundred) {
  TempDir dir;
  write_file(dir / "telemetry-id", kId);
  std::string lines;
  for (int i = 0; i < 600; ++i) lines += R"({"e":"q)" + std::to_string(i) + "\"}\n";
  write_file(dir / "telemetry-queue.jsonl", lines);
  TestServer server;
  server.script({{500, false}});
  WorkerRun run(dir.path(), server.base(), true);
  run.track("t1");
  server.wait_for(1);
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
  run.track("t2");
  auto reqs = server.wait_for(2);
  ASSERT_EQ(reqs.size(), 2u);
  auto first = json::parse(reqs[0].body)["events"];
  ASSERT_EQ(first.size(), 500u);
  EXPECT_EQ(first.front()["e"], "q101");
  EXPECT_EQ(first.back()["e"], "t1");
  auto second = json::parse(reqs[1].body)["events"];
  ASSERT_EQ(second.size(), 500u);
  EXPECT_EQ(second.front()["e"], "q102");
  EXPECT_EQ(second.back()["e"], "t2");
}

TEST(TelemetryWorker, RefusedConnectionAtCloseLeavesTheQueueFileForTheNextStart) {
  TempDir dir;
  write_file(dir / "telemetry-id", kId);
  {
    WorkerRun run(dir.path(), telemetry_test::refused_base(), true);
    run.track("a");
    run.value("v", 1.5);
    run.value("n", INFINITY);
    run.advance(250);
    run.finish();
  }
  EXPECT_EQ(read_file(dir / "telemetry-queue.jsonl"),
            "{\"e\":\"a\"}\n{\"e\":\"v\",\"d\":1.5}\n{\"e\":\"n\",\"d\":null}\n"
            "{\"e\":\"app_close\",\"d\":250.0}\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "telemetry-queue.jsonl").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  TestServer server;
  WorkerRun run(dir.path(), server.base(), true);
  run.finish();
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            batch(R"({"e":"a"},{"d":1.5,"e":"v"},{"e":"n"},{"d":250.0,"e":"app_close"},)"
                  R"({"d":0.0,"e":"app_close"})"));
}

TEST(TelemetryWorker, MixedQueueFileYieldsOnlyWellFormedLines) {
  TempDir dir;
  write_file(dir / "telemetry-id", kId);
  write_file(dir / "telemetry-queue.jsonl",
             "\n\nplain text\n{\"d\":1}\r\n{\"e\":\"x\",\"d\":null,\"other\":true}\r\n");
  TestServer server;
  WorkerRun run(dir.path(), server.base(), true);
  run.finish();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, batch(R"({"e":"x"},{"d":0.0,"e":"app_close"})"));
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

TEST(TelemetryWorker, AnalyticsOffAtStartSendsNothingAndLeavesTheCrashFile) {
  TempDir dir;
  write_file(dir / "telemetry-queue.jsonl", "{\"e\":\"old\"}\n");
  write_file(dir / "crash-pending.json", "{\"keep\":1}");
  TestServer server;
  {
    WorkerRun run(dir.path(), server.base(), false);
    EXPECT_FALSE(telemetry::ENABLED.load());
    for (int i = 0; i < 25; ++i) run.track("dropped");
    run.finish();
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
  EXPECT_EQ(read_file(dir / "crash-pending.json"), "{\"keep\":1}");
  std::string id = read_file(dir / "telemetry-id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(TelemetryWorker, SwitchingOffEmptiesQueueRemovesFilesAndTurningOnStartsAfresh) {
  TempDir dir;
  write_file(dir / "telemetry-id", kId);
  TestServer server;
  WorkerRun run(dir.path(), server.base(), true);
  for (int i = 0; i < 20; ++i) run.track("early");
  server.wait_for(1);  // the worker is in its loop now
  write_file(dir / "telemetry-queue.jsonl", "{\"e\":\"old\"}\n");
  write_file(dir / "crash-pending.json", "{}");
  for (int i = 0; i < 3; ++i) run.track("pending");
  run.analytics(false);
  EXPECT_FALSE(telemetry::ENABLED.load());
  for (int i = 0; i < 25; ++i) run.track("while_off");
  run.analytics(true);
  EXPECT_TRUE(telemetry::ENABLED.load());
  run.track("b");
  run.finish();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, batch(R"({"e":"b"},{"d":0.0,"e":"app_close"})"));
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "crash-pending.json"));
}

TEST(TelemetryWorker, EventsQueuedAheadOfTheSwitchOffAreNotSent) {
  TempDir dir;
  write_file(dir / "telemetry-id", kId);
  TestServer server;
  server.script({{204, true}});
  WorkerRun run(dir.path(), server.base(), true);
  for (int i = 0; i < 20; ++i) run.track("first");
  server.wait_for(1);  // the worker now waits inside that request
  for (int i = 0; i < 25; ++i) run.track("queued");
  run.analytics(false);
  server.release();
  run.finish();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

TEST(TelemetryWorker, ApiBaseWithTrailingSlashKeepsBothSlashes) {
  TempDir dir;
  TestServer server;
  WorkerRun run(dir.path(), server.base() + "/", true);
  run.finish();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "//api/telemetry");
}

TEST(TelemetryWorker, EmptyFolderMeansTheWorkingDirectory) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  {
    WorkerRun run("", telemetry_test::refused_base(), true);
    run.track("here");
    run.finish();
  }
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(dir / "telemetry-id"));
  EXPECT_NE(read_file(dir / "telemetry-queue.jsonl").find("\"here\""), std::string::npos);
}

TEST(TelemetryHandle, SendsToAnEndedWorkerAreIgnored) {
  Telemetry never_started;
  never_started.track("x");
  never_started.track_value("y", 1);
  // A worker that kept one event (its server refuses) and has ended: later sends change
  // nothing, not even the switch-off that would delete the queue.
  TempDir dir;
  WorkerRun run(dir.path(), telemetry_test::refused_base(), true);
  run.track("before");
  run.finish();
  const std::string kept = read_file(dir / "telemetry-queue.jsonl");
  ASSERT_NE(kept.find("\"before\""), std::string::npos);
  run.track("after");
  run.analytics(false);
  EXPECT_EQ(read_file(dir / "telemetry-queue.jsonl"), kept);
}

}  // namespace

namespace {

TEST(TelemetryUpload, RedirectToPlainHttpIsNotFollowed) {
  // A batch may be redirected, but never off https: the plain address is not asked, and the
  // redirect itself is the answer (not 2xx, so the batch stays queued).
  setenv("NO_PROXY", "127.0.0.1", 1);
  httplib::Server server;
  std::mutex mu;
  std::vector<std::string> paths;
  testing_support::LoopbackServer running;
  server.Post(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(mu);
      paths.push_back(req.path);
    }
    if (req.path == "/api/telemetry")
      res.set_redirect(fmt::format("http://127.0.0.1:{}/elsewhere", running.port()), 307);
    else
      res.status = 204;
  });
  running.start(server);
  telemetry::HttpClient client(std::chrono::seconds(20));
  EXPECT_EQ(client.post_json(running.base() + "/api/telemetry", "{}"), 307);
  running.stop();
  EXPECT_EQ(paths, std::vector<std::string>{"/api/telemetry"});
}

}  // namespace
