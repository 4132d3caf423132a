// The speech worker on real engines: the stand-in Parakeet library through dlopen and whisper.cpp
// with a small random-weight model, real audio files through the real decoder. Each test runs
// the worker body on a thread of its own and joins it, so every event it emitted is in the
// recording application by the time the test looks.
#include "app_core/stt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "app_core/whisper.hpp"
#include "app_core/words.hpp"
#include "platform/recording_app.hpp"
#include "tests/support/audio_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kLibDir = MM_BINARY_DIR "/lib/";
const fs::path kGoodLib = kLibDir + "libparakeet.so";
const fs::path kAbi4Lib = kLibDir + "libparakeet_abi4.so";
const fs::path kAbi6Lib = kLibDir + "libparakeet_abi6.so";
const fs::path kNoFreeEventsLib = kLibDir + "libparakeet_no_free_events.so";
const fs::path kWhisperModel = MM_BINARY_DIR "/test-models/ggml-small-random.bin";
const std::string kAbi4Error = "parakeet ABI version 4 is older than required 5";

// One worker thread over a recording application; the destructor closes the command channel and
// joins the thread.
struct Worker {
  TempDir dir;
  platform::RecordingApp app{dir.path()};
  chan::Sender<stt::Cmd> tx;
  std::shared_ptr<stt::SharedStatus> status = std::make_shared<stt::SharedStatus>();
  std::thread thread;

  // Writes a stand-in model script into the worker's folder and returns its path.
  fs::path script(const std::string& name, const std::string& body = "") {
    write_file(dir / name, "parakeet-standin\n" + body);
    return dir / name;
  }

  void start(fs::path lib, fs::path model, std::optional<fs::path> fallback = std::nullopt) {
    auto [t, rx] = chan::channel<stt::Cmd>();
    tx = std::move(t);
    thread = std::thread([this, lib, model, fallback, rx = std::move(rx)]() mutable {
      stt::run(app, lib, model, fallback, std::move(rx), status);
    });
  }
  void send(stt::Cmd c) { ASSERT_TRUE(tx.send(std::move(c)).has_value()); }
  void file(uint64_t id, fs::path path, std::optional<std::string> lang = std::nullopt,
            std::optional<words::Corrector> corrector = std::nullopt) {
    send(stt::cmd::File{std::move(path), std::move(lang), std::nullopt, std::move(corrector), id});
  }
  // Starts a listening session with `queued` chunks already waiting in its audio channel (so a
  // session that ends at once cannot refuse them); the returned sender is that channel.
  chan::Sender<stt::Chunk> listen(const std::vector<stt::Chunk>& queued = {},
                                  std::optional<std::string> lang = std::nullopt) {
    auto [atx, arx] = chan::channel<stt::Chunk>();
    for (const auto& c : queued) EXPECT_TRUE(atx.send(c).has_value());
    send(
        stt::cmd::Start{std::move(arx), std::move(lang), std::nullopt, std::nullopt, std::nullopt});
    return std::move(atx);
  }
  void finish() {
    tx.reset();
    if (thread.joinable()) thread.join();
  }
  ~Worker() { finish(); }

  // "loading", "ready", "error:<message>", …
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("stt:status")) out.push_back(state(e.payload));
    return out;
  }
  // Every event by name, statuses by state (and message), in order.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      out.push_back(e.name == "stt:status" ? state(e.payload) : e.name);
    return out;
  }
  std::vector<json> results() const {
    std::vector<json> out;
    for (const auto& e : app.events_named("file:result")) out.push_back(e.payload);
    return out;
  }
  static std::string state(const json& p) {
    std::string s = p["state"];
    if (!p["message"].is_null()) s += ":" + p["message"].get<std::string>();
    return s;
  }
};

// What the worker hands whisper.cpp, while the value lives.
struct SeenDecodes {
  std::mutex mu;
  std::vector<whisper::FullCall> calls;
  SeenDecodes() {
    whisper::set_full_observer([this](const whisper::FullCall& c) {
      std::lock_guard lk(mu);
      calls.push_back(c);
    });
  }
  ~SeenDecodes() { whisper::set_full_observer(nullptr); }
};

// Expected texts may end in "*": then only the part before it must match.
void expect_matches(const std::vector<std::string>& actual, const std::vector<std::string>& want) {
  ASSERT_EQ(actual.size(), want.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].ends_with('*')) {
      EXPECT_TRUE(actual[i].starts_with(want[i].substr(0, want[i].size() - 1)))
          << actual[i] << " vs " << want[i];
    } else {
      EXPECT_EQ(actual[i], want[i]);
    }
  }
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

TEST(SttLoad, OutcomeFallbackAndLaterReload) {
  enum Model { Good, Failing, Whisper, BrokenWhisper, NotUnicodeWhisper, NulWhisper };
  struct Case {
    const char* name;
    fs::path lib;
    Model model;
    std::optional<fs::path> fallback;
    std::optional<std::pair<fs::path, Model>> reload;
    std::vector<std::string> statuses;
    size_t fallback_lines;
  };
  const std::string same_abi4 = kLibDir + ".//libparakeet_abi4.so";
  const Case cases[] = {
      {"loads", kGoodLib, Good, std::nullopt, std::nullopt, {"loading", "ready"}, 0},
      {"fails without a fallback",
       kAbi4Lib,
       Good,
       std::nullopt,
       std::nullopt,
       {"loading", "error:" + kAbi4Error},
       0},
      {"a fallback naming the same library is not tried",
       kAbi4Lib,
       Good,
       same_abi4,
       std::nullopt,
       {"loading", "error:" + kAbi4Error},
       0},
      {"a different fallback rescues the load, once only",
       kAbi4Lib,
       Good,
       kGoodLib,
       std::pair{kAbi4Lib, Good},
       {"loading", "loading", "ready", "loading", "error:" + kAbi4Error},
       1},
      {"a failing fallback reports its own error",
       kAbi4Lib,
       Good,
       kNoFreeEventsLib,
       std::nullopt,
       {"loading", "loading", "error:missing symbol parakeet_capi_free_events: *"},
       1},
      {"a model that fails falls back too",
       kGoodLib,
       Failing,
       kAbi6Lib,
       std::nullopt,
       {"loading", "loading", "error:failed to load model *"},
       1},
      {"a whisper failure takes no fallback, which stays for a later reload",
       kGoodLib,
       BrokenWhisper,
       kGoodLib,
       std::pair{kAbi4Lib, Good},
       {"loading", "error:could not load the Tiny speech model: *", "loading", "loading", "ready"},
       1},
      {"whisper loads", kAbi4Lib, Whisper, std::nullopt, std::nullopt, {"loading", "ready"}, 0},
      {"a whisper model path that is not UTF-8",
       kGoodLib,
       NotUnicodeWhisper,
       std::nullopt,
       std::nullopt,
       {"loading", "error:model path is not valid unicode"},
       0},
      {"a whisper model path with a NUL",
       kGoodLib,
       NulWhisper,
       std::nullopt,
       std::nullopt,
       {"loading", "error:could not load the Tiny speech model: *"},
       0},
      {"a reload leaves the error state",
       kAbi4Lib,
       Good,
       std::nullopt,
       std::pair{kGoodLib, Whisper},
       {"loading", "error:" + kAbi4Error, "loading", "ready"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w;
    auto model_path = [&](Model m) -> fs::path {
      switch (m) {
        case Good:
          return w.script("good.txt");
        case Failing:
          return w.script("failing.txt", "load-fail\n");
        case Whisper:
          return kWhisperModel;
        case BrokenWhisper:
          write_file(w.dir / "ggml-broken.bin", "not a model");
          return w.dir / "ggml-broken.bin";
        case NotUnicodeWhisper:
          return w.dir / "\xff" / "ggml-tiny.bin";
        case NulWhisper:
          return w.dir / std::string("a\0b", 3) / "ggml-tiny.bin";
      }
      return {};
    };
    testing::internal::CaptureStderr();
    w.start(c.lib, model_path(c.model), c.fallback);
    if (c.reload) w.send(stt::cmd::Reload{c.reload->first, model_path(c.reload->second)});
    w.finish();
    std::string err = testing::internal::GetCapturedStderr();
    expect_matches(w.statuses(), c.statuses);
    EXPECT_EQ(count(err, "; falling back to "), c.fallback_lines) << err;
    EXPECT_EQ(w.status->get().state, w.statuses().back().substr(0, w.statuses().back().find(':')));
  }
}

TEST(SttLoad, FallbackLineNamesBothLibrariesAndTheError) {
  Worker w;
  testing::internal::CaptureStderr();
  w.start(kAbi4Lib, w.script("m.txt"), kGoodLib);
  w.finish();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[stt] engine " + kAbi4Lib.string() + " failed (" + kAbi4Error +
                     "); falling back to " + kGoodLib.string() + "\n"),
            std::string::npos)
      << err;
}

TEST(SttFile, ParakeetJobsInTheReadyState) {
  Worker w;
  fs::path wav = testing_support::tone_wav(w.dir.path(), "tone.wav", 0.5, 44'100, 2);
  write_file(w.dir / "notes.txt", "these are not the samples you are looking for");
  w.start(kGoodLib, w.script("m.txt", "batch \"hello murmurline rate={rate} lang={lang}\"\n"));
  w.file(1, wav, "de");
  w.file(2, wav, std::nullopt, words::Corrector::make({"MurmurLine"}));
  w.file(3, w.dir / "notes.txt");
  w.file(4, wav, std::string("d\0e", 3));
  w.finish();

  std::vector<std::string> one_job = {"file:start", "transcribing", "file:result", "ready"};
  std::vector<std::string> want = {"loading", "ready"};
  for (int i = 0; i < 4; ++i) want.insert(want.end(), one_job.begin(), one_job.end());
  EXPECT_EQ(w.order(), want);
  auto starts = w.app.events_named("file:start");
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[2].payload, (json{{"id", 3}}));

  auto r = w.results();
  ASSERT_EQ(r.size(), 4u);
  // The engine gets the file at its own rate, the language as given.
  EXPECT_EQ(r[0]["id"], 1);
  EXPECT_EQ(r[0]["ok"], true);
  EXPECT_TRUE(r[0]["error"].is_null());
  json t0 = json::parse(r[0]["json"].get<std::string>());
  EXPECT_EQ(t0[0]["text"], "hello murmurline rate=44100 lang=de");
  // The vocabulary pass rewrites the text and every word.
  json t1 = json::parse(r[1]["json"].get<std::string>());
  EXPECT_EQ(t1[0]["text"], "hello MurmurLine rate=44100 lang=none");
  EXPECT_EQ(t1[0]["words"][1]["w"], "MurmurLine");
  // Failures answer ok false with the reason and no JSON.
  EXPECT_EQ(r[2]["ok"], false);
  EXPECT_TRUE(r[2]["json"].is_null());
  EXPECT_TRUE(r[2]["error"].get<std::string>().starts_with("unrecognized audio format: "))
      << r[2]["error"];
  EXPECT_EQ(r[3]["error"], "string contains an interior NUL byte");
}

TEST(SttFile, ParakeetEngineErrorBecomesTheJobError) {
  Worker w;
  fs::path wav = testing_support::tone_wav(w.dir.path(), "tone.wav", 0.2);
  w.start(kGoodLib, w.script("m.txt", "batch-fail \"engine choked\"\n"));
  w.file(5, wav);
  w.finish();
  ASSERT_EQ(w.results().size(), 1u);
  EXPECT_EQ(w.results()[0],
            (json{{"id", 5}, {"ok", false}, {"json", nullptr}, {"error", "engine choked"}}));
  EXPECT_EQ(w.statuses().back(), "ready");
}

TEST(SttFile, WhisperJobsGiveWordTimedJson) {
  Worker w;
  fs::path wav = testing_support::tone_wav(w.dir.path(), "tone.wav", 1.5, 22'050);
  SeenDecodes seen;
  w.start(kGoodLib, kWhisperModel);
  w.file(1, wav, "en-GB");
  w.file(2, w.dir / "missing.wav");
  w.finish();
  // One word-mode decode of the file resampled to 16 kHz, in the job's language.
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_NEAR(static_cast<double>(seen.calls[0].samples.size()), 24'000.0, 2.0);
  EXPECT_EQ(seen.calls[0].language, "en");
  EXPECT_TRUE(seen.calls[0].token_timestamps);

  EXPECT_EQ(w.order(), (std::vector<std::string>{"loading", "ready", "file:start", "transcribing",
                                                 "file:result", "ready", "file:start",
                                                 "transcribing", "file:result", "ready"}));
  auto r = w.results();
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[0]["ok"], true) << r[0];
  const std::string text = r[0]["json"];
  EXPECT_TRUE(text.starts_with(R"([{"text":)")) << text;  // compact, "text" before "words"
  json t = json::parse(text);
  ASSERT_TRUE(t.is_array());
  ASSERT_EQ(t.size(), 1u);
  std::string joined;
  for (const auto& word : t[0]["words"]) {
    ASSERT_EQ(word.size(), 3u);
    for (const char* key : {"start", "end"}) {
      // A time is a 32-bit float widened, or null when not finite.
      if (word[key].is_null()) continue;
      double v = word[key];
      EXPECT_EQ(static_cast<double>(static_cast<float>(v)), v);
    }
    if (!joined.empty()) joined += ' ';
    joined += word["w"].get<std::string>();
  }
  EXPECT_EQ(t[0]["text"], joined);
  EXPECT_TRUE(r[1]["error"].get<std::string>().starts_with("cannot open ")) << r[1];
}

TEST(SttFile, WhisperResultsGoThroughTheVocabulary) {
  Worker w;
  fs::path wav = testing_support::tone_wav(w.dir.path(), "tone.wav", 1.0);
  w.start(kGoodLib, kWhisperModel);
  w.file(1, wav, "en");
  w.finish();
  auto first = json::parse(w.results().at(0)["json"].get<std::string>());
  size_t index = 0;
  for (; index < first[0]["words"].size(); ++index) {
    std::string w = first[0]["words"][index]["w"];
    if (std::all_of(w.begin(), w.end(), [](char ch) { return std::isalpha(ch) != 0; })) break;
  }
  if (index == first[0]["words"].size()) GTEST_SKIP() << "the random model gave no plain word";

  // The same audio again (whisper.cpp decodes it the same way), now with that word as a custom
  // word in capitals: the pass must rewrite it in the text and in the words.
  std::string upper = first[0]["words"][index]["w"];
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Worker again;
  again.start(kGoodLib, kWhisperModel);
  again.file(2, wav, "en", words::Corrector::make({upper}));
  again.finish();
  auto second = json::parse(again.results().at(0)["json"].get<std::string>());
  EXPECT_EQ(second[0]["words"][index]["w"], upper);
  EXPECT_NE(second[0]["text"].get<std::string>().find(upper), std::string::npos);
}

TEST(SttFile, ErrorStateAnswersWithoutStarting) {
  Worker w;
  fs::path wav = testing_support::tone_wav(w.dir.path(), "tone.wav", 0.2);
  w.start(kAbi4Lib, w.script("m.txt"));
  w.file(7, wav);
  w.finish();
  EXPECT_EQ(w.order(), (std::vector<std::string>{"loading", "error:" + kAbi4Error, "file:result"}));
  EXPECT_EQ(w.results()[0], (json{{"id", 7},
                                  {"ok", false},
                                  {"json", nullptr},
                                  {"error", "engine not loaded: " + kAbi4Error}}));
}

TEST(SttLive, StartInTheErrorStateRepeatsTheErrorAndDropsTheAudio) {
  Worker w;
  w.start(kAbi4Lib, w.script("m.txt"));
  auto audio = w.listen();
  w.finish();
  EXPECT_EQ(w.statuses(),
            (std::vector<std::string>{"loading", "error:" + kAbi4Error, "error:" + kAbi4Error}));
  EXPECT_FALSE(audio.connected());
}

TEST(SttLive, WhisperSessionSegmentsThroughTheEngine) {
  Worker w;
  w.start(kGoodLib, kWhisperModel);
  std::vector<float> tone(2560);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(static_cast<float>(i) * 0.1f);
  // Every chunk is queued before the session starts, so no receive time-out splits the speech.
  std::vector<stt::Chunk> chunks(10, tone);
  chunks.resize(18, stt::Chunk(2560, 0.0f));
  SeenDecodes seen;
  w.listen(chunks, "PT-br").reset();
  w.finish();
  // One plain decode of the whole segment, in the session's language.
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].samples.size(), 18u * 2560u);
  EXPECT_EQ(seen.calls[0].language, "pt");
  EXPECT_FALSE(seen.calls[0].token_timestamps);
  // The segment ended by its quiet chunks inside the session: no "transcribing".
  EXPECT_EQ(w.statuses(), (std::vector<std::string>{"loading", "ready", "listening", "ready"}));
  for (const auto& e : w.app.events_named("stt:text")) {
    EXPECT_EQ(e.payload["eou"], true);
    EXPECT_EQ(e.payload["seq"], 0);
    EXPECT_FALSE(e.payload["text"].get<std::string>().empty());
  }
}

// A panic in a live session, on either engine: the crash events in their order, the capture's
// audio channel dropped, then a fresh load.
TEST(SttCrash, LiveSessionPanicRecovers) {
  struct Case {
    const char* name;
    bool whisper;
  } cases[] = {{"parakeet: the engine throws while fed", false},
               {"whisper: the session throws", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> hooked;
    rt::set_crash_hook([&](const rt::PanicInfo& p) { hooked.push_back(p.message); });
    if (c.whisper) {
      stt::set_fault_hook([](std::string_view label) {
        if (label == "live session") throw std::runtime_error("engine blew up");
      });
    }
    Worker w;
    size_t notices_when_crashed = 99;
    w.app.listen("stt:session-crashed", [&](const json& payload) {
      EXPECT_TRUE(payload.is_null());
      notices_when_crashed = w.app.events_named("stt:notice").size();
    });
    testing::internal::CaptureStderr();
    w.start(kGoodLib,
            c.whisper ? kWhisperModel : w.script("m.txt", "panic 1 \"engine blew up\"\n"));
    auto audio = w.listen({stt::Chunk(2560, 0.1f)});
    w.app.wait_for("stt:notice", 60s);
    const bool dropped = !audio.connected();
    audio.reset();
    w.finish();
    std::string err = testing::internal::GetCapturedStderr();
    stt::set_fault_hook(nullptr);
    rt::set_crash_hook(nullptr);

    std::vector<std::string> want = {"loading", "ready"};
    if (!c.whisper) want.push_back("listening");
    for (const char* s : {"stt:session-crashed", "stt:notice", "loading", "ready"})
      want.push_back(s);
    EXPECT_EQ(w.order(), want);
    EXPECT_EQ(notices_when_crashed, 0u);  // the back end's listener runs before the notice
    EXPECT_EQ(w.app.events_named("stt:notice").at(0).payload,
              (json{{"message", stt::kLiveCrashNotice}}));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(hooked, std::vector<std::string>{"engine blew up"});
    EXPECT_NE(err.find("[stt] live session panicked: engine blew up; reloading the engine\n"),
              std::string::npos)
        << err;
  }
}

TEST(SttCrash, FileJobPanicAnswersThenReloads) {
  stt::set_fault_hook([](std::string_view label) {
    if (label == "file transcription") rt::panic("decoder went away");
  });
  Worker w;
  fs::path wav = testing_support::tone_wav(w.dir.path(), "tone.wav", 0.2);
  testing::internal::CaptureStderr();
  w.start(kGoodLib, w.script("m.txt"));
  w.file(9, wav);
  w.finish();
  std::string err = testing::internal::GetCapturedStderr();
  stt::set_fault_hook(nullptr);

  EXPECT_EQ(w.order(), (std::vector<std::string>{"loading", "ready", "file:start", "transcribing",
                                                 "file:result", "loading", "ready"}));
  EXPECT_EQ(w.results()[0],
            (json{{"id", 9}, {"ok", false}, {"json", nullptr}, {"error", stt::kFileCrashError}}));
  EXPECT_NE(err.find("[stt] file transcription panicked: decoder went away; reloading the "
                     "engine\n"),
            std::string::npos)
      << err;
}

TEST(SttQueue, CommandsSentDuringASessionRunAfterItInOrder) {
  Worker w;
  fs::path wav = testing_support::tone_wav(w.dir.path(), "tone.wav", 0.2);
  fs::path model = w.script("m.txt", "chunk 1 \"hi\" eou\n");
  w.start(kGoodLib, model);
  auto audio = w.listen();
  ASSERT_GE(
      w.app.wait_for("stt:status", 30s, 0, [](const json& p) { return p["state"] == "listening"; }),
      0);
  w.file(3, wav);
  w.send(stt::cmd::Reload{kGoodLib, model});
  auto second = w.listen();
  second.reset();  // the second session ends as soon as it starts
  ASSERT_TRUE(audio.send(stt::Chunk(2560, 0.1f)).has_value());
  audio.reset();
  w.finish();
  EXPECT_EQ(w.order(),
            (std::vector<std::string>{"loading", "ready", "listening", "stt:text", "ready",
                                      "file:start", "transcribing", "file:result", "ready",
                                      "loading", "ready", "listening", "ready"}));
}

TEST(SttThread, ClosingTheChannelEndsTheThreadAndKeepsTheStatus) {
  for (bool broken : {false, true}) {
    Worker w;
    w.start(broken ? kAbi4Lib : kGoodLib, w.script("m.txt"));
    w.finish();  // joins: the thread has ended
    EXPECT_EQ(w.status->get().state, broken ? "error" : "ready");
  }
}

TEST(SttThread, SpawnedWorkerLoadsAndServes) {
  // The spawned thread is detached and never joined: give it an application that is never
  // destroyed, as the real one outlives every thread.
  static TempDir dir;
  static platform::RecordingApp& app = *new platform::RecordingApp(dir.path());
  write_file(dir / "m.txt", "parakeet-standin\n");
  auto state_is = [](const char* state) {
    return [state](const json& p) { return p["state"] == state; };
  };
  stt::Worker worker = stt::spawn(app, kGoodLib, dir / "m.txt", std::nullopt);
  long ready = app.wait_for("stt:status", 30s, 0, state_is("ready"));
  ASSERT_GE(ready, 0);
  EXPECT_EQ(worker.status->get().state, "ready");
  auto [atx, arx] = chan::channel<stt::Chunk>();
  ASSERT_TRUE(worker.tx
                  .send(stt::cmd::Start{std::move(arx), std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt})
                  .has_value());
  long listening = app.wait_for("stt:status", 30s, ready + 1, state_is("listening"));
  ASSERT_GE(listening, 0);
  atx.reset();
  EXPECT_GE(app.wait_for("stt:status", 30s, listening + 1, state_is("ready")), 0);
}

TEST(SttGuard, PanicMessages) {
  testing::internal::CaptureStderr();
  auto text = stt::guarded("job", [] { throw std::string("owned text"); });
  auto literal = stt::guarded("job", [] { throw "static text"; });
  auto other = stt::guarded("job", [] { throw 42; });
  auto value = stt::guarded("job", [] { return 7; });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.error(), "owned text");
  EXPECT_EQ(literal.error(), "static text");
  EXPECT_EQ(other.error(), "unknown panic");
  EXPECT_EQ(value.value(), 7);
  // The standard panic line comes first, then the guard's own.
  // (at the place of the throw, recorded when it was thrown)
  size_t standard = err.find("panicked at app_core_tests+0x");
  ASSERT_NE(standard, std::string::npos) << err;
  EXPECT_EQ(err.find(":\nowned text\n"), err.find('\n', standard) - 1) << err;
  size_t own = err.find("[stt] job panicked: owned text; reloading the engine\n");
  ASSERT_NE(standard, std::string::npos) << err;
  ASSERT_NE(own, std::string::npos) << err;
  EXPECT_LT(standard, own);
  EXPECT_NE(err.find("[stt] job panicked: unknown panic; reloading the engine\n"),
            std::string::npos);
}

}  // namespace
