// Live sessions on the stand-in Parakeet engine, with the recording injector and application.
#include "app_core/live_parakeet.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <deque>

#include "app_core/inject.hpp"
#include "app_core/stt_status.hpp"
#include "platform/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

const std::string kStandin = MM_BINARY_DIR "/lib/libparakeet.so";

int outstanding_streams() {
  void* h = dlopen(kStandin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return -100;
  auto fn = reinterpret_cast<int (*)(int)>(dlsym(h, "parakeet_standin_outstanding"));
  int n = fn ? fn(2) : -100;
  dlclose(h);
  return n;
}

// What a test reads back: the events as compact lines, in order.
std::vector<std::string> lines(const platform::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events()) out.push_back(e.name + " " + dump_compact(e.payload));
  return out;
}

std::string text(const std::string& t, bool eou, uint64_t seq) {
  return "stt:text " + dump_compact(ojson{{"text", t}, {"eou", eou}, {"seq", seq}});
}
std::string status(const std::string& state, std::optional<std::string> message = {}) {
  return "stt:status " +
         dump_compact(ojson{{"state", state}, {"message", message ? ojson(*message) : ojson()}});
}

struct Session {
  TempDir dir;
  platform::RecordingApp app{dir.path()};
  stt::SharedStatus status;
  std::shared_ptr<inject::Recorded> rec = std::make_shared<inject::Recorded>();
  std::optional<parakeet_rs::Model> model;
  std::deque<std::chrono::milliseconds> clock;  // values the session's clock returns, in order
  std::chrono::milliseconds last_clock{0};

  explicit Session(const std::string& script) {
    testing_support::write_file(dir / "model.txt", "parakeet-standin\n" + script);
    auto engine = parakeet_rs::Engine::load_library(kStandin);
    if (!engine) throw std::runtime_error(engine.error());
    auto m = parakeet_rs::Model::load(*engine, dir / "model.txt");
    if (!m) throw std::runtime_error(m.error());
    model.emplace(std::move(*m));
    inject::set_factory(inject::recording_factory(rec));
  }

  // Runs a whole session over `chunks` chunks of 2,560 samples (the channel already closed).
  void run(int chunks, std::optional<std::string> lang = std::nullopt,
           std::optional<stt::Mode> mode = std::nullopt,
           std::optional<words::Corrector> corrector = std::nullopt) {
    auto [tx, rx] = chan::channel<stt::Chunk>();
    for (int i = 0; i < chunks; ++i) (void)tx.send(stt::Chunk(2560, 0.f));
    tx.reset();
    stt::cmd::Start start{std::move(rx), std::move(lang), std::nullopt, std::move(corrector), mode};
    stt::LiveParakeetHooks hooks;
    hooks.now = [this] {
      if (!clock.empty()) {
        last_clock = clock.front();
        clock.pop_front();
      }
      return std::chrono::steady_clock::time_point(last_clock);
    };
    stt::run_live_parakeet(app, *model, std::move(start), status, hooks);
  }
};

const char* kScript =
    "chunk 1 \"hello <e\"\n"
    "chunk 2 \"n> world\" eou\n"
    "chunk 3 \"\"\n"
    "chunk 4 \"\" eou\n"
    "chunk 5 \"again \"\n"
    "finalize \"<en> bye {lang}\"\n";

TEST(LiveParakeet, ListeningEventsInOrder) {
  Session s(kScript);
  s.run(5, "de");
  std::vector<std::string> want = {
      status("listening"),      text("hello ", false, 0), text("world", true, 1), text("", true, 2),
      text("again ", false, 2), text("bye de", false, 3), status("ready"),
  };
  EXPECT_EQ(lines(s.app), want);
  EXPECT_EQ(s.status.get().state, "ready");
  EXPECT_TRUE(s.rec->snapshot().empty()) << "a listening session injects nothing";
}

TEST(LiveParakeet, DictationTypesAndMarksBoundaries) {
  for (auto mode : {stt::Mode::Typed, stt::Mode::Pasted}) {
    Session s(kScript);
    s.run(5, std::nullopt, mode);
    std::vector<std::string> want = {"push:hello ", "push:world",    "boundary", "boundary",
                                     "push:again ", "push:bye none", "boundary", "finish"};
    EXPECT_EQ(s.rec->snapshot(), want);
    EXPECT_EQ(s.rec->paste, mode == stt::Mode::Pasted);
    EXPECT_EQ(s.app.events_named("stt:text").size(), 5u);
  }
}

TEST(LiveParakeet, InjectionFailureIsReportedOnceAndTextStillFlows) {
  struct Case {
    bool fail_push, fail_boundary;
    std::string message;
  };
  std::vector<Case> cases = {
      {true, true,
       "Couldn't type into the active window. It may be blocking simulated typing. Try the "
       "Pasting option on the Dictate tab."},
      {false, true, "Couldn't paste into the active window. It may be blocking simulated input."},
  };
  for (const auto& c : cases) {
    Session s(kScript);
    s.rec->fail_push = c.fail_push;
    s.rec->fail_boundary = c.fail_boundary;
    s.run(5, std::nullopt, stt::Mode::Pasted);
    auto errors = s.app.events_named("inject:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].payload, json({{"message", c.message}}));
    EXPECT_EQ(s.app.events_named("stt:text").size(), 5u);
    EXPECT_EQ(s.status.get().state, "ready");
  }
}

TEST(LiveParakeet, VocabularyHoldsTheLastWordUntilQuietOrEndOfUtterance) {
  Session s(
      "chunk 1 \"hello wor\"\n"
      "chunk 2 \"ld\"\n"
      "chunk 3 \"\"\n"
      "chunk 4 \"again fo\"\n"
      "chunk 5 \"o\" eou\n"
      "chunk 6 \"bar\"\n"
      "finalize \" wurld\"\n");
  // Clock readings: text at 0 ms, 399 ms later nothing yet, at 400 ms the tail comes out.
  s.clock = {0ms, 399ms, 400ms, 1000ms};
  s.run(6, std::nullopt, stt::Mode::Typed, words::Corrector::make({"World", "Foo"}));
  std::vector<std::string> want = {
      status("listening"),      text("hello ", false, 0), text("World", false, 1),
      text("again ", false, 2), text("Foo", true, 3),     text("bar World", false, 4),
      status("ready"),
  };
  EXPECT_EQ(lines(s.app), want);
  std::vector<std::string> typed = {"push:hello ", "push:World",     "push:again ", "push:Foo",
                                    "boundary",    "push:bar World", "boundary",    "finish"};
  EXPECT_EQ(s.rec->snapshot(), typed);
}

TEST(LiveParakeet, AClockThatWentBackReleasesNothing) {
  Session s("chunk 1 \"a wurld\"\nchunk 2 \"\"\n");
  s.clock = {1000ms, 500ms};
  s.run(2, std::nullopt, std::nullopt, words::Corrector::make({"World"}));
  std::vector<std::string> want = {status("listening"), text("a ", false, 0),
                                   text("World", false, 1), status("ready")};
  EXPECT_EQ(lines(s.app), want);
}

TEST(LiveParakeet, StartFailuresLeaveErrorAndNoText) {
  struct Case {
    std::string script;
    std::optional<std::string> lang;
    bool no_injector;
    std::string message;
  };
  std::vector<Case> cases = {
      {"begin-fail \"no stream today\"\n", "en", false, "no stream today"},
      {"begin-fail\n", std::nullopt, false, "unknown error"},
      {"", std::string("e\0n", 3), false, "string contains an interior NUL byte"},
      {"", std::nullopt, true,
       "failed to initialize input injection: the application does not have the permission to "
       "simulate input"},
  };
  for (const auto& c : cases) {
    Session s(c.script);
    if (c.no_injector) inject::set_factory({});
    int streams = outstanding_streams();
    auto [tx, rx] = chan::channel<stt::Chunk>();
    (void)tx.send(stt::Chunk(2560, 0.f));
    stt::cmd::Start start{std::move(rx), c.lang, std::nullopt, std::nullopt, stt::Mode::Typed};
    stt::run_live_parakeet(s.app, *s.model, std::move(start), s.status);
    EXPECT_EQ(lines(s.app), std::vector<std::string>{status("error", c.message)});
    EXPECT_FALSE(tx.connected()) << "the audio channel is dropped, so the capture ends";
    EXPECT_EQ(outstanding_streams(), streams) << "the stream is released";
  }
}

TEST(LiveParakeet, FeedFailureEndsTheStreamWithItsFinalText) {
  Session s("chunk 1 \"hi \"\nfail 2 \"feed broke\"\nchunk 3 \"lost\"\nfinalize \"end\"\n");
  s.run(3);
  std::vector<std::string> want = {status("listening"), text("hi ", false, 0),
                                   status("error", "feed broke"), text("end", false, 1),
                                   status("ready")};
  EXPECT_EQ(lines(s.app), want);
}

TEST(LiveParakeet, FailedFinalisationGivesNoFinalPiece) {
  Session s("chunk 1 \"one <e\"\nfinalize-fail \"gone\"\n");
  s.run(1, std::nullopt, stt::Mode::Typed);
  // The unfinished tag held back is no tag at all once the stream ends, so it comes out.
  std::vector<std::string> want = {status("listening"), text("one ", false, 0),
                                   text("<e", false, 1), status("ready")};
  EXPECT_EQ(lines(s.app), want);
  std::vector<std::string> typed = {"push:one ", "push:<e", "boundary", "finish"};
  EXPECT_EQ(s.rec->snapshot(), typed);
}

TEST(LiveParakeet, AnEnginePanicReachesTheCallerAndReleasesTheStream) {
  Session s("chunk 1 \"hi \"\npanic 2 \"engine fell over\"\n");
  int streams = outstanding_streams();
  EXPECT_THROW(s.run(3), std::runtime_error);
  EXPECT_EQ(outstanding_streams(), streams);
}

TEST(SetStatus, ReplacesTheValueThenBroadcasts) {
  TempDir dir;
  platform::RecordingApp app(dir.path());
  stt::SharedStatus st;
  std::vector<std::string> seen;
  app.listen("stt:status", [&](const ojson&) { seen.push_back(st.get().state); });
  stt::set_status(app, st, "error", "boom");
  EXPECT_EQ(st.get().message, "boom");
  EXPECT_EQ(lines(app), std::vector<std::string>{status("error", "boom")});
  stt::set_status(app, st, "ready", std::nullopt);
  EXPECT_EQ(st.get().message, std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::string>{"error", "ready"}));
}

}  // namespace
