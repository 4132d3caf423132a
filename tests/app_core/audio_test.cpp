#include "app_core/audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include "audio_util/audio_util.hpp"
#include "platform/recording_app.hpp"
#include "tests/app_core/fake_audio_backend.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using platform::InputConfig;
using platform::SampleFormat;
using testing_support::FakeAudioBackend;
using testing_support::kPatience;

namespace {

constexpr InputConfig k48Stereo{48000, 2, SampleFormat::F32};
constexpr InputConfig k16Mono{16000, 1, SampleFormat::F32};

class CaptureTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  platform::RecordingApp app{dir.path()};
  std::shared_ptr<FakeAudioBackend> fake = std::make_shared<FakeAudioBackend>();

  void SetUp() override {
    app.manage(std::make_shared<audio::BackendSlot>(audio::BackendSlot{fake}));
  }

  // One capture thread, as session control starts it.
  struct Run {
    chan::Receiver<stt::Chunk> chunks;
    chan::Receiver<Status> confirm;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    Status confirmation() {
      auto r = confirm.recv_for(kPatience);
      if (!r) return fail("no confirmation");
      return *r;
    }
    // Every chunk until the channel closes.
    std::vector<stt::Chunk> all_chunks() {
      std::vector<stt::Chunk> out;
      while (auto c = chunks.recv()) out.push_back(std::move(*c));
      return out;
    }
    ~Run() {
      stop->store(true);
      if (thread.joinable()) thread.join();
    }
  };

  std::unique_ptr<Run> start(std::optional<std::string> device, bool stop_first = false,
                             audio::LevelClock clock = {}, audio::CaptureOptions options = {}) {
    auto run = std::make_unique<Run>();
    auto [ctx, crx] = chan::channel<stt::Chunk>();
    auto [ftx, frx] = chan::channel<Status>();
    run->chunks = std::move(crx);
    run->confirm = std::move(frx);
    run->stop->store(stop_first);
    audio::ChunkSender sender(std::move(ctx));
    if (clock) {
      // The thread body of audio::start, with a clock of the test's.
      run->thread = std::thread(
          [this, device, sender, stop = run->stop, ftx = std::move(ftx), clock]() mutable {
            auto r = audio::run_capture(app, device, sender, stop, ftx, {.level_clock = clock});
            if (!r) (void)ftx.send(Status(std::unexpect, r.error()));
          });
    } else {
      auto th = audio::start(app, device, sender, run->stop, std::move(ftx), std::move(options));
      EXPECT_TRUE(th.has_value());
      run->thread = std::move(*th);
    }
    return run;
  }

  // Feeds `blocks`, lets the stream go away and collects every chunk.
  std::vector<stt::Chunk> capture(const std::string& device,
                                  const std::vector<std::vector<float>>& blocks) {
    auto run = start(device);
    EXPECT_TRUE(run->confirmation().has_value());
    for (auto& b : blocks) fake->feed(b);
    fake->end_stream();
    return run->all_chunks();
  }
};

std::vector<float> flatten(const std::vector<stt::Chunk>& chunks) {
  std::vector<float> out;
  for (auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

void expect_chunk_sizes(const std::vector<stt::Chunk>& chunks, size_t total) {
  ASSERT_EQ(chunks.size(), (total + 2559) / 2560);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].size(), 2560u);
  if (!chunks.empty()) {
    EXPECT_EQ(chunks.back().size(), total - 2560 * (chunks.size() - 1));
  }
  for (auto& c : chunks) EXPECT_EQ(c.capacity(), c.size()) << "chunks are allocated exactly";
}

// Splits `v` into pieces of random whole frames (some empty).
std::vector<std::vector<float>> split_frames(const std::vector<float>& v, size_t channels,
                                             unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> frames(0, 700);
  std::vector<std::vector<float>> out;
  size_t i = 0;
  while (i < v.size()) {
    size_t n = std::min(frames(rng) * channels, v.size() - i);
    out.emplace_back(v.begin() + i, v.begin() + i + n);
    i += n;
  }
  return out;
}

TEST_F(CaptureTest, Stereo48kInOddBlocksGivesTheSameChunksAsOneBlock) {
  fake->add_device("mic", k48Stereo);
  // 7.3 s of a stereo signal whose channels differ, so the mix matters.
  const size_t frames = 48000 * 73 / 10;
  std::vector<float> interleaved(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    interleaved[2 * i] = std::sin(static_cast<float>(i) * 0.01f);
    interleaved[2 * i + 1] = 0.25f * std::cos(static_cast<float>(i) * 0.003f);
  }
  auto whole = capture("mic", {interleaved});
  // Step 3: every third mixed sample, exactly.
  std::vector<float> expected;
  auto mono = audio_util::downmix(interleaved, 2);
  for (size_t k = 0; 3 * k < mono.size(); ++k) expected.push_back(mono[3 * k]);
  expect_chunk_sizes(whole, expected.size());
  EXPECT_EQ(flatten(whole), expected);

  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto split = capture("mic", split_frames(interleaved, 2, seed));
    EXPECT_EQ(split, whole);
  }
}

TEST_F(CaptureTest, Stereo48kWith480FrameBuffersGivesOneChunkPer16Blocks) {
  fake->add_device("mic", k48Stereo);
  std::vector<std::vector<float>> blocks(32, std::vector<float>(960, 0.5f));
  blocks.push_back(std::vector<float>(961, 0.5f));  // an odd stereo block drops its last sample
  auto chunks = capture("mic", blocks);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 2560u);
  EXPECT_EQ(chunks[1].size(), 2560u);
  EXPECT_EQ(chunks[2].size(), 160u);
}

TEST_F(CaptureTest, Mono16kPassesThroughInConsecutiveSlicesWithAShortLastChunk) {
  fake->add_device("mic", k16Mono);
  std::vector<float> samples(6000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 1e-4f - 0.3f;
  auto chunks = capture("mic", split_frames(samples, 1, 7));
  expect_chunk_sizes(chunks, 6000);
  EXPECT_EQ(flatten(chunks), samples);
  EXPECT_EQ(chunks.back().size(), 880u);
}

TEST_F(CaptureTest, Rate44100InterpolatesAtMultiplesOfTheStepAcrossBlocks) {
  fake->add_device("mic", {44100, 1, SampleFormat::F32});
  std::vector<float> samples(44100);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.05f);
  std::vector<std::vector<float>> blocks;
  for (size_t i = 0; i < samples.size(); i += 441)
    blocks.emplace_back(samples.begin() + i, samples.begin() + i + 441);
  auto out = flatten(capture("mic", blocks));
  // Positions k * 2.75625 up to the last input sample.
  ASSERT_EQ(out.size(), static_cast<size_t>(std::floor(44099 / 2.75625)) + 1);
  for (size_t k = 0; k < out.size(); ++k) {
    double pos = static_cast<double>(k) * 2.75625;
    size_t i = static_cast<size_t>(pos);
    double frac = pos - static_cast<double>(i);
    double b = samples[std::min(i + 1, samples.size() - 1)];
    double want = samples[i] + (b - samples[i]) * frac;
    ASSERT_NEAR(out[k], want, 1e-5) << "k=" << k;
  }
  EXPECT_EQ(out[0], samples[0]);
}

TEST_F(CaptureTest, SixteenBitSamplesScaleBy2ToTheMinus15) {
  fake->add_device("mic", {16000, 1, SampleFormat::I16});
  auto run = start("mic");
  ASSERT_TRUE(run->confirmation().has_value());
  fake->feed_i16({-32768, 32767, 0, 16384, -1});
  fake->end_stream();
  auto out = flatten(run->all_chunks());
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 32767.0f / 32768.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.5f);
  EXPECT_EQ(out[4], -1.0f / 32768.0f);
}

// A level clock the test moves by hand. Each block is handled before the clock moves on: the test
// waits until the capture has looked at the clock after the block came in.
class HandClock {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lk(mu_);
    ++looks_;
    cv_.notify_all();
    return t0_ + std::chrono::milliseconds(ms_);
  }
  void set(int ms) {
    std::lock_guard lk(mu_);
    ms_ = ms;
  }
  uint64_t looks() {
    std::lock_guard lk(mu_);
    return looks_;
  }
  bool wait_looks(uint64_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return looks_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
  int ms_ = 0;
  uint64_t looks_ = 0;
};

TEST_F(CaptureTest, LevelComesEvery100msWithThePeakSinceTheLastOneAndNaNNeverWins) {
  fake->add_device("mic", k16Mono);
  auto clock = std::make_shared<HandClock>();
  auto run = start("mic", false, [clock] { return clock->now(); });
  ASSERT_TRUE(run->confirmation().has_value());
  ASSERT_TRUE(clock->wait_looks(1));  // the level window opens when the stream plays, at 0 ms

  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto block = [&](float peak) {
    std::vector<float> b(2560, 0.0f);
    b[0] = nan;
    b[100] = -peak;
    b[2559] = nan;
    return b;
  };
  // Feeds one block (one chunk) at `ms` and returns the number of level events so far.
  auto feed_at = [&](int ms, const std::vector<float>& b) {
    clock->set(ms);
    const uint64_t looked = clock->looks();
    fake->feed(b);
    EXPECT_TRUE(run->chunks.recv_for(kPatience).has_value());
    EXPECT_TRUE(clock->wait_looks(looked + 1));
    return app.events_named("stt:level").size();
  };
  EXPECT_EQ(feed_at(0, block(0.25f)), 0u);
  EXPECT_EQ(feed_at(99, block(0.125f)), 0u);
  // The first comes with the first block 100 ms after the start, carrying the peak of all three.
  feed_at(100, block(0.0625f));
  ASSERT_GE(app.wait_for("stt:level", kPatience), 0);
  EXPECT_EQ(feed_at(199, std::vector<float>(2560, 0.0f)), 1u);
  feed_at(200, std::vector<float>(2560, 0.0f));
  ASSERT_GE(app.wait_for("stt:level", kPatience, 1), 0);
  auto levels = app.events_named("stt:level");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].payload, (ojson{{"peak", 0.25}}));
  // All-zero input reports 0.
  EXPECT_EQ(levels[1].payload, (ojson{{"peak", 0.0}}));

  // Without blocks no level goes out, however much time passes (a short look for what must not
  // come).
  clock->set(10'000);
  EXPECT_FALSE(run->chunks.recv_for(120ms).has_value());
  EXPECT_EQ(app.events_named("stt:level").size(), 2u);
}

TEST_F(CaptureTest, StopSendsWhatIsPendingAfterTheStreamIsReleased) {
  fake->add_device("mic", k16Mono);
  auto run = start("mic");
  ASSERT_TRUE(run->confirmation().has_value());
  fake->feed(std::vector<float>(2560 + 1000, 0.1f));
  auto first = run->chunks.recv_for(kPatience);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 2560u);
  fake->fail_stream(std::string(platform::audio_text::kDeviceGone));  // only a line on stderr
  run->stop->store(true);
  auto last = run->chunks.recv_for(kPatience);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->size(), 1000u);
  EXPECT_FALSE(fake->stream_alive()) << "the stream is released before the last chunk";
  EXPECT_EQ(run->chunks.recv_for(kPatience).error(), chan::RecvError::Disconnected);
}

TEST_F(CaptureTest, StopBeforeTheStreamPlaysStillConfirmsAndSendsNothing) {
  fake->add_device("mic", k16Mono);
  auto run = start("mic", /*stop_first=*/true);
  EXPECT_TRUE(run->confirmation().has_value());
  EXPECT_TRUE(run->all_chunks().empty());
  run->thread.join();
  EXPECT_EQ(run->confirm.recv_for(1s).error(), chan::RecvError::Disconnected)
      << "exactly one confirmation";
}

// Why a capture ended by itself, as its `on_lost` heard it.
struct LostLog {
  std::mutex mu;
  std::vector<std::string> why;
  audio::CaptureOptions options(std::shared_ptr<stt::AudioRefusal> refusal = nullptr) {
    audio::CaptureOptions o;
    o.on_lost = [this](std::string w) {
      std::lock_guard lk(mu);
      why.push_back(std::move(w));
    };
    o.refusal = std::move(refusal);
    return o;
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return why;
  }
};

TEST_F(CaptureTest, AWorkerThatDroppedItsChunksEndsTheCaptureQuietly) {
  fake->add_device("mic", k16Mono);
  LostLog lost;
  auto run = start("mic", false, {}, lost.options(std::make_shared<stt::AudioRefusal>()));
  ASSERT_TRUE(run->confirmation().has_value());
  run->chunks.close();
  fake->feed(std::vector<float>(2560 * 3 + 5, 0.5f));
  run->thread.join();  // ends without the stop flag
  EXPECT_FALSE(run->stop->load());
  EXPECT_FALSE(fake->stream_alive());
  // No reason given (a crash): the worker's own recovery ends the session.
  EXPECT_TRUE(lost.seen().empty());
}

TEST_F(CaptureTest, AnInputThatGoesAwayEndsTheCaptureAndSaysSo) {
  fake->add_device("usb-mic", k16Mono, "USB Microphone");
  LostLog lost;
  auto run = start("usb-mic", false, {}, lost.options());
  ASSERT_TRUE(run->confirmation().has_value());
  fake->feed(std::vector<float>(2560 + 1000, 0.1f));
  testing::internal::CaptureStderr();
  fake->fail_stream(std::string(platform::audio_text::kDeviceGone));
  // The blocks before the failure still count; then the capture ends without being stopped.
  EXPECT_EQ(flatten(run->all_chunks()).size(), 2560u + 1000u);
  run->thread.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[audio] stream error: The requested device is no longer available. For example, it "
            "has been unplugged.\n");
  EXPECT_FALSE(run->stop->load());
  EXPECT_FALSE(fake->stream_alive());
  EXPECT_EQ(lost.seen(), std::vector<std::string>{"the input USB Microphone went away"});
}

TEST_F(CaptureTest, AWorkerThatRefusesTheAudioEndsTheCaptureWithItsReason) {
  fake->add_device("mic", k16Mono);
  auto refusal = std::make_shared<stt::AudioRefusal>();
  LostLog lost;
  auto run = start("mic", false, {}, lost.options(refusal));
  ASSERT_TRUE(run->confirmation().has_value());
  refusal->set("feed failed: decoder lost its place");
  run->chunks.close();
  fake->feed(std::vector<float>(2560 * 2, 0.5f));
  run->thread.join();
  EXPECT_FALSE(fake->stream_alive());
  EXPECT_EQ(lost.seen(), std::vector<std::string>{
                             "the speech engine stopped taking audio: feed failed: decoder lost "
                             "its place"});
}

TEST_F(CaptureTest, AStoppedCaptureIsNeverLost) {
  fake->add_device("mic", k16Mono);
  LostLog lost;
  auto run = start("mic", false, {}, lost.options());
  ASSERT_TRUE(run->confirmation().has_value());
  run->stop->store(true);
  run->thread.join();
  fake->fail_stream("too late");
  EXPECT_TRUE(lost.seen().empty());
}

TEST_F(CaptureTest, ADeviceThatDoesNotStartByTheDeadlineFailsTheStartThen) {
  fake->add_device("mic", k16Mono);
  fake->close_gate();  // the stream's start never answers
  audio::CaptureOptions options;
  options.deadline = std::chrono::steady_clock::now() + 200ms;
  const auto deadline = options.deadline;
  auto run = start("mic", false, {}, std::move(options));
  EXPECT_EQ(run->confirmation().error(), audio::kStartTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(fake->last_deadline(), deadline) << "the backend waits until the start's deadline";
  EXPECT_TRUE(run->all_chunks().empty());
  run->thread.join();  // ended by itself, the gate still closed
}

TEST_F(CaptureTest, OpeningFailuresAreTheStartErrorAndCloseTheChunks) {
  fake->add_device("mic", k16Mono);
  fake->add_device("sys:mic", k16Mono);
  fake->add_device("Sys:mic", k16Mono);
  fake->add_device(std::nullopt, k16Mono, "unreadable");
  fake->add_device("wide", {48000, 2, SampleFormat::I32});
  struct Case {
    std::optional<std::string> device;
    std::string error;  // empty: starts
  } cases[] = {
      {std::nullopt, "no default input device"},
      {"", "no default input device"},
      {"sys:mic", std::string(audio::kSystemAudioRefused)},
      {"sys:", std::string(audio::kSystemAudioRefused)},
      {"Sys:mic", ""},
      {"mic ", "input device not found: mic "},
      {"MIC", "input device not found: MIC"},
      {"wide", "unsupported sample format I32"},
      {"mic", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.device.value_or("<none>"));
    auto run = start(c.device);
    auto r = run->confirmation();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
      run->stop->store(true);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(run->all_chunks().empty());
  }

  fake->set_default("mic");
  auto run = start(std::nullopt);
  EXPECT_TRUE(run->confirmation().has_value());
  run->stop->store(true);
  run->thread.join();

  fake->set_build_error(std::string(platform::audio_text::kConfigNotSupported));
  auto failed = start("mic");
  EXPECT_EQ(failed->confirmation().error(), platform::audio_text::kConfigNotSupported);

  fake->set_list_error("connection refused");
  auto no_list = start("mic");
  EXPECT_EQ(no_list->confirmation().error(),
            "A backend-specific error has occurred: connection refused");
}

TEST_F(CaptureTest, ListDevicesGivesNamedDevicesInOrderOrNothing) {
  EXPECT_EQ(audio::list_devices(app).size(), 0u);
  fake->add_device("b", k16Mono, "Mic B");
  fake->add_device(std::nullopt, k16Mono, "no name");
  fake->add_device("a.monitor", k48Stereo, "Monitor of Speakers");
  ojson rows = ojson::array();
  for (auto& d : audio::list_devices(app)) rows.push_back(audio::to_json(d));
  EXPECT_EQ(dump_compact(rows),
            R"([{"id":"b","label":"Mic B"},{"id":"a.monitor","label":"Monitor of Speakers"}])");
  fake->set_list_error("no server");
  EXPECT_TRUE(audio::list_devices(app).empty());
}

TEST(AudioJson, PeakIsTheShortestFormOfTheFloat) {
  EXPECT_EQ(audio::f32_value(0.1f), 0.1);
  EXPECT_EQ(audio::f32_value(0.0f), 0.0);
  EXPECT_EQ(audio::f32_value(1.0f), 1.0);
  EXPECT_EQ(dump_compact(json{{"peak", audio::f32_value(0.7f)}}), R"({"peak":0.7})");
}

}  // namespace
