// Speaker labels through the speech worker: file jobs on the stand-in engine's batch words and
// listening sessions with their diarization worker, on the generated diarization models (a low
// tone is speaker 0, a high tone speaker 1; see tests/tools/gen_diar_model.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app_core/live_diar.hpp"
#include "app_core/stt.hpp"
#include "platform/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

const fs::path kStandin = MM_BINARY_DIR "/lib/libparakeet.so";
const fs::path kWhisperModel = MM_BINARY_DIR "/test-models/ggml-small-random.bin";
const fs::path kDiar = MM_BINARY_DIR "/test-models/diar-test.onnx";
const fs::path kDiarShort = MM_BINARY_DIR "/test-models/diar-test-short.onnx";

// `seconds` of a tone at `hz` (0: silence), 16 kHz.
std::vector<float> tone(double seconds, double hz) {
  std::vector<float> x(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; hz > 0 && i < x.size(); ++i)
    x[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000.0));
  return x;
}
std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Low voice, silence, high voice.
std::vector<float> two_voices(double each = 4.0, double gap = 2.0) {
  return join({tone(each, 300), tone(gap, 0), tone(each, 3000)});
}

void write_wav(const fs::path& path, const std::vector<float>& x) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = static_cast<uint32_t>(x.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  for (float v : x) {
    const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    f.write(reinterpret_cast<const char*>(&s), 2);
  }
}

struct Worker {
  TempDir dir;
  platform::RecordingApp app{dir.path()};
  chan::Sender<stt::Cmd> tx;
  std::thread thread;

  explicit Worker(const std::string& script, fs::path model = {}) {
    if (model.empty()) {
      model = dir / "m.txt";
      write_file(model, "parakeet-standin\n" + script);
    }
    auto [t, rx] = chan::channel<stt::Cmd>();
    tx = std::move(t);
    thread = std::thread([this, model, rx = std::move(rx)]() mutable {
      stt::run(app, kStandin, model, std::nullopt, std::move(rx),
               std::make_shared<stt::SharedStatus>());
    });
  }
  ~Worker() { finish(); }
  void finish() {
    tx.reset();
    if (thread.joinable()) thread.join();
  }
  void file(uint64_t id, const fs::path& path, std::optional<fs::path> diar) {
    ASSERT_TRUE(tx.send(stt::cmd::File{path, std::nullopt, std::move(diar), std::nullopt, id}));
  }
  // A listening session over `samples` in chunks of 2,560, all queued before it starts.
  void listen(const std::vector<float>& samples, std::optional<fs::path> diar) {
    auto [atx, arx] = chan::channel<stt::Chunk>();
    for (size_t at = 0; at < samples.size(); at += 2560) {
      const size_t end = std::min(samples.size(), at + 2560);
      ASSERT_TRUE(atx.send(stt::Chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                      samples.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    atx.reset();
    ASSERT_TRUE(tx.send(stt::cmd::Start{std::move(arx), std::nullopt, std::move(diar), std::nullopt,
                                        std::nullopt}));
  }
  std::vector<json> results() const {
    std::vector<json> out;
    for (const auto& e : app.events_named("file:result")) out.push_back(e.payload);
    return out;
  }
};

// The words of a file result.
json words_of(const json& result) {
  EXPECT_TRUE(result["ok"].get<bool>()) << result.dump();
  if (!result["ok"].get<bool>()) return json::array();
  return json::parse(result["json"].get<std::string>())[0]["words"];
}

TEST(DiarFileJob, WordsInATurnCarryItsSpeaker) {
  // Nine words of one second each over: low 0-3 s, silence 3-6 s, high 6-9 s.
  Worker w("batch \"w0 w1 w2 w3 w4 w5 w6 w7 w8\"\n");
  const fs::path wav = w.dir / "two.wav";
  write_wav(wav, two_voices(3.0, 3.0));
  w.file(1, wav, kDiar);
  w.file(2, wav, std::nullopt);
  w.finish();
  const auto results = w.results();
  ASSERT_EQ(results.size(), 2u);
  const json words = words_of(results[0]);
  ASSERT_EQ(words.size(), 9u);
  for (int i : {0, 1, 2}) EXPECT_EQ(words[i].value("speaker", -1), 0) << i;
  EXPECT_FALSE(words[4].contains("speaker"));  // a second from either turn
  for (int i : {6, 7, 8}) EXPECT_EQ(words[i].value("speaker", -1), 1) << i;
  for (const json& word : words_of(results[1])) EXPECT_FALSE(word.contains("speaker"));
}

TEST(DiarFileJob, AFailedDiarizationKeepsTheTranscript) {
  Worker w("batch \"a b\"\n");
  const fs::path wav = w.dir / "long.wav", junk = w.dir / "junk.onnx";
  write_wav(wav, tone(21.0, 300));
  write_file(junk, "junk");
  testing::internal::CaptureStderr();
  w.file(1, wav, junk);        // does not load
  w.file(2, wav, kDiarShort);  // fails on the third chunk
  w.finish();
  const std::string err = testing::internal::GetCapturedStderr();
  const auto results = w.results();
  ASSERT_EQ(results.size(), 2u);
  for (const json& r : results) {
    const json words = words_of(r);
    ASSERT_EQ(words.size(), 2u);
    for (const json& word : words) EXPECT_FALSE(word.contains("speaker"));
  }
  EXPECT_NE(err.find("[diar] speaker-label model failed to load: ONNX Runtime error: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[diar] file labels failed: Model error: preds are"), std::string::npos)
      << err;
}

stt::Diarizer load_diarizer(const fs::path& model = kDiar) {
  auto d = stt::Diarizer::load(model);
  if (!d) ADD_FAILURE() << d.error().display();
  return d ? std::move(*d) : stt::Diarizer();
}

const std::string kTwoWords =
    R"([{"text":"a b","words":[{"end":1.0,"start":0.5,"w":"a"},{"end":6.0,"start":5.5,"w":"b"}]}])";

TEST(DiarFileJob, AFileAfterALiveSessionIsCutIntoFileChunksAgain) {
  stt::Diarizer d = load_diarizer();
  { stt::LiveDiarization live(d); }  // leaves the live chunk length (26 frames) behind
  ASSERT_EQ(d.chunk_len, 26u);
  std::vector<size_t> rows;
  d.on_run = [&](const diar_rs::execution::RunInputs& in) { rows.push_back(in.chunk->rows); };
  const std::string out = stt::label_file_words(d, two_voices(3.0, 3.0), 16000, kTwoWords);
  EXPECT_EQ(rows, (std::vector<size_t>{1000}));  // one window of 124 + 1 frames
  const json words = json::parse(out)[0]["words"];
  EXPECT_EQ(words[0].value("speaker", -1), 0);
  EXPECT_EQ(words[1].value("speaker", -1), 1);
}

TEST(DiarFileJob, AnExceptionWhileLabellingCostsTheLabelsOnlyAndAPanicStillCrashes) {
  stt::Diarizer d = load_diarizer();
  // 48 kHz: the resampling happens inside the labelling too.
  std::vector<float> samples(25 * 48000, 0.0f);
  d.on_run = [](const diar_rs::execution::RunInputs&) { throw std::bad_alloc(); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(stt::label_file_words(d, samples, 48000, kTwoWords), kTwoWords);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[diar] file labels failed: std::bad_alloc"), std::string::npos) << err;
  // A fault of the program goes on to the job's guard (crash report, engine reload).
  d.on_run = [](const diar_rs::execution::RunInputs&) { rt::panic("broken invariant"); };
  EXPECT_THROW((void)stt::label_file_words(d, samples, 48000, kTwoWords), rt::Panic);
}

// seq → every "stt:speaker" label for it, and whether each came after its text.
struct Labels {
  std::map<uint64_t, std::vector<json>> by_seq;
  size_t texts = 0;
  bool ordered = true;
};
Labels labels(const platform::RecordingApp& app) {
  Labels out;
  std::set<uint64_t> seen;
  for (const auto& e : app.events()) {
    if (e.name == "stt:text" && !e.payload["text"].get<std::string>().empty()) {
      seen.insert(e.payload["seq"].get<uint64_t>());
      ++out.texts;
    }
    if (e.name == "stt:speaker") {
      const uint64_t seq = e.payload["seq"].get<uint64_t>();
      out.ordered = out.ordered && seen.count(seq);
      out.by_seq[seq].push_back(e.payload["speaker"]);
    }
  }
  return out;
}

// The chunk copies of `samples` (2,560 each, the last shorter), queued and closed.
chan::Receiver<stt::Chunk> queued(const std::vector<float>& samples) {
  auto [tx, rx] = chan::channel<stt::Chunk>();
  for (size_t at = 0; at < samples.size(); at += 2560) {
    const size_t end = std::min(samples.size(), at + 2560);
    EXPECT_TRUE(tx.send(stt::Chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                   samples.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  return std::move(rx);
}

TEST(DiarLive, TheWorkersMessagesTrailTheAudioByOneWindowAndCutTurnsAtEachStep) {
  stt::Diarizer d = load_diarizer();
  d.chunk_len = 26;
  d.reset_state();
  const uint64_t latency = stt::diar_latency(d);
  EXPECT_EQ(latency, 34559u);
  // 5 s of the low voice: 32 chunks (the last of 640 samples), steps at chunks 14 and 27, then
  // 13,440 samples left for the flush.
  const std::vector<float> audio = tone(5.0, 300);
  auto [tx, rx] = chan::channel<stt::DiarMessage>();
  stt::diar_worker(queued(audio), std::move(tx), d, latency);
  std::vector<stt::DiarMessage> got;
  while (auto m = rx.try_recv()) got.push_back(std::move(*m));
  ASSERT_EQ(got.size(), 33u);  // one per chunk and the flush
  uint64_t total = 0;
  using Segs = std::vector<diar_rs::sortformer::SpeakerSegment>;
  for (size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    total += i == 31 ? 640 : 2560;
    EXPECT_EQ(got[i].ready_upto, total > latency ? total - latency : 0);
    // The turn goes on past every step: cut at the step's end, o + 33,280.
    if (i == 13) {
      EXPECT_EQ(got[i].segments, (Segs{{0, 33280, 0}}));
    } else if (i == 26) {
      EXPECT_EQ(got[i].segments, (Segs{{33280, 66560, 0}}));
    } else {
      EXPECT_TRUE(got[i].segments.empty());
    }
  }
  // The flush: the rest, cut at its own end (o + R = the end of the audio), final up to there.
  EXPECT_EQ(got[32].ready_upto, 80000u);
  EXPECT_EQ(got[32].segments, (Segs{{66560, 80000, 0}}));
  EXPECT_EQ(d.processed_samples, 80000u);
}

TEST(DiarLive, AWorkerWhoseSessionHasGoneRunsNoMoreSteps) {
  // After an engine panic the session closes its side first: the minute of audio still queued
  // must not be diarized before the join returns.
  stt::Diarizer d = load_diarizer();
  d.chunk_len = 26;
  d.reset_state();
  int runs = 0;
  d.on_run = [&](const diar_rs::execution::RunInputs&) { ++runs; };
  auto [tx, rx] = chan::channel<stt::DiarMessage>();
  rx.close();
  stt::diar_worker(queued(tone(60.0, 300)), std::move(tx), d, stt::diar_latency(d));
  EXPECT_EQ(runs, 0);
}

TEST(DiarLive, EveryPieceGetsOneLabelFromTheTurnItWasSpokenIn) {
  Worker w("every \"x \"\nfinalize \"end\"\n");
  const auto audio = two_voices();  // 10 s: 63 chunks
  w.listen(audio, kDiar);
  w.finish();
  const Labels l = labels(w.app);
  ASSERT_EQ(l.texts, 64u);  // 63 chunks and the final piece
  ASSERT_EQ(l.by_seq.size(), 64u);
  EXPECT_TRUE(l.ordered);
  std::vector<int> runs;
  for (const auto& [seq, got] : l.by_seq) {
    ASSERT_EQ(got.size(), 1u) << seq;
    if (got[0].is_null()) continue;
    if (runs.empty() || runs.back() != got[0].get<int>()) runs.push_back(got[0].get<int>());
  }
  EXPECT_EQ(runs, (std::vector<int>{0, 1}));
  // Each piece is labelled from 0.9 s before it: chunk 15 (2.4 s) and chunk 50 (8 s).
  EXPECT_EQ(l.by_seq.at(15)[0], 0);
  EXPECT_EQ(l.by_seq.at(50)[0], 1);
}

TEST(DiarLive, ASessionShorterThanAWindowIsLabelledAtItsEnd) {
  Worker w("every \"x \"\n");
  w.listen(tone(1.5, 300), kDiar);
  w.finish();
  const Labels l = labels(w.app);
  ASSERT_EQ(l.texts, 10u);
  ASSERT_EQ(l.by_seq.size(), 10u);
  for (const auto& [seq, got] : l.by_seq) EXPECT_EQ(got.size(), 1u) << seq;
  EXPECT_EQ(l.by_seq.at(9)[0], 0);
}

TEST(DiarLive, AModelFailingMidSessionStopsLabelsNotText) {
  Worker w("every \"x \"\n");
  testing::internal::CaptureStderr();
  w.listen(tone(20.0, 300), kDiarShort);  // refused on its sixth step
  w.finish();
  const std::string err = testing::internal::GetCapturedStderr();
  const Labels l = labels(w.app);
  ASSERT_EQ(l.texts, 125u);
  ASSERT_EQ(l.by_seq.size(), 125u);
  EXPECT_EQ(l.by_seq.at(20)[0], 0);
  EXPECT_TRUE(l.by_seq.at(124)[0].is_null());
  EXPECT_NE(err.find("[diar] feed failed, labels off: Model error: preds are"), std::string::npos)
      << err;
  EXPECT_EQ(w.app.events_named("stt:session-crashed").size(), 0u);
}

TEST(DiarLive, OnceLabelsAreOffPiecesAreSettledWithoutWaitingForTheEnd) {
  // The worker stops on its sixth step; a piece recorded after that would otherwise wait, with
  // every later one, for the end of the session.
  TempDir dir;
  platform::RecordingApp app(dir.path());
  stt::Diarizer d = load_diarizer(kDiarShort);
  testing::internal::CaptureStderr();
  stt::LiveDiarization live(d);
  const std::vector<float> audio = tone(20.0, 300);
  for (size_t at = 0; at < audio.size(); at += 2560)
    live.on_chunk(stt::Chunk(audio.begin() + static_cast<std::ptrdiff_t>(at),
                             audio.begin() + static_cast<std::ptrdiff_t>(at + 2560)));
  live.record_span(0, audio.size());
  // Waits for the worker to end on the failure (a condition, with a generous deadline).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (app.events_named("stt:speaker").empty() && std::chrono::steady_clock::now() < deadline) {
    live.emit_ready(app);
    std::this_thread::sleep_for(10ms);
  }
  const bool settled_before_the_end = !app.events_named("stt:speaker").empty();
  live.finish(app);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[diar] feed failed, labels off"), std::string::npos) << err;
  EXPECT_TRUE(settled_before_the_end);
  const auto labels = app.events_named("stt:speaker");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].payload["seq"], 0);
}

TEST(DiarLive, PanicsOfTheEngineOrTheDiarizationWorkerAreSessionCrashes) {
  struct Case {
    const char* name;
    std::string script;
    bool worker_panics;
  } cases[] = {{"engine", "every \"x \"\npanic 30 \"engine blew up\"\n", false},
               {"diarization worker", "every \"x \"\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.worker_panics) {
      auto once = std::make_shared<std::atomic<bool>>(false);
      stt::set_fault_hook([once](std::string_view label) {
        if (label == "diarization worker" && !once->exchange(true))
          throw std::runtime_error("worker blew up");
      });
    }
    rt::set_crash_hook([](const rt::PanicInfo&) {});
    testing::internal::CaptureStderr();
    {
      Worker w(c.script);
      w.listen(two_voices(), kDiar);
      w.listen(tone(3.0, 300), kDiar);  // the next session loads the diarizer again
      w.finish();
      EXPECT_EQ(w.app.events_named("stt:session-crashed").size(), 1u);
      EXPECT_EQ(w.app.events_named("stt:notice").size(), 1u);
      if (c.worker_panics) {
        // The text of the crashed session went out in full before the crash.
        EXPECT_GE(labels(w.app).texts, 63u);
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    stt::set_fault_hook(nullptr);
    rt::set_crash_hook(nullptr);
    if (c.worker_panics) {
      EXPECT_NE(err.find("live session panicked: a scoped thread panicked"), std::string::npos)
          << err;
    }
  }
}

TEST(DiarLive, WhisperSessionsNeverLabel) {
  Worker w("", kWhisperModel);
  w.listen(two_voices(), kDiar);
  w.finish();
  EXPECT_FALSE(w.app.events_named("stt:text").empty());
  EXPECT_TRUE(w.app.events_named("stt:speaker").empty());
}

}  // namespace
