// Live segmentation on whisper.cpp: how the chunk stream is cut into segments by loudness, what
// each segment becomes (text, injection, events), and the session's status sequence. The
// transcription step is a recording stand-in here (whisper.cpp itself is covered by the worker
// tests), so segment boundaries are exact.
#include "app_core/whisper_live.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "app_core/inject.hpp"
#include "platform/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using stt::Chunk;
using testing_support::TempDir;

constexpr size_t kChunk = 2560;

Chunk loud() { return Chunk(kChunk, 0.5f); }
// Exactly at the speech threshold, which still counts as quiet.
Chunk quiet() { return Chunk(kChunk, 0.02f); }

// A transcription step that records every segment and answers from a script (then "word").
struct FakeTranscriber {
  std::vector<size_t> sizes;
  std::vector<std::vector<float>> segments;
  std::vector<Result<std::string>> answers;
  stt::SegmentTranscriber fn() {
    return [this](const std::vector<float>& s) -> Result<std::string> {
      sizes.push_back(s.size());
      segments.push_back(s);
      if (answers.size() < sizes.size()) return "word";
      return answers[sizes.size() - 1];
    };
  }
};

struct Session {
  TempDir dir;
  platform::RecordingApp app{dir.path()};
  stt::SharedStatus status;
  FakeTranscriber fake;

  // Queues every chunk, closes the stream and runs the session to its end.
  void run(const std::vector<Chunk>& chunks, std::optional<stt::Mode> mode = std::nullopt,
           std::optional<words::Corrector> corrector = std::nullopt) {
    auto [tx, rx] = chan::channel<Chunk>();
    for (const auto& c : chunks) ASSERT_TRUE(tx.send(c).has_value());
    tx.reset();
    stt::cmd::Start start{std::move(rx), std::nullopt, std::nullopt, std::move(corrector), mode};
    stt::run_segmentation(app, status, std::move(start), fake.fn());
  }

  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("stt:status")) {
      std::string s = e.payload["state"];
      if (!e.payload["message"].is_null()) s += ":" + e.payload["message"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : app.events_named("stt:text")) {
      EXPECT_TRUE(e.payload["eou"].get<bool>());
      out.push_back(e.payload["text"].get<std::string>() + "#" +
                    std::to_string(e.payload["seq"].get<uint64_t>()));
    }
    return out;
  }
  // Event names in order, statuses with their state.
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
      out.push_back(e.name == "stt:status" ? e.payload["state"].get<std::string>() : e.name);
    }
    return out;
  }
};

std::vector<Chunk> seq(std::initializer_list<std::pair<int, Chunk (*)()>> runs) {
  std::vector<Chunk> out;
  for (auto [n, make] : runs)
    for (int i = 0; i < n; ++i) out.push_back(make());
  return out;
}

TEST(WhisperSegmentation, Table) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<size_t> segments;  // sizes handed to the transcription
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"silence only", seq({{30, quiet}}), {}, {"listening", "ready"}},
      {"seven quiet chunks keep the segment open until the stream closes",
       seq({{1, loud}, {7, quiet}}),
       {8 * kChunk},
       {"listening", "transcribing", "stt:text", "ready"}},
      {"the eighth quiet chunk ends it",
       seq({{1, loud}, {8, quiet}}),
       {9 * kChunk},
       {"listening", "stt:text", "ready"}},
      {"quiet beats restart with every loud chunk",
       seq({{1, loud}, {7, quiet}, {1, loud}, {8, quiet}}),
       {17 * kChunk},
       {"listening", "stt:text", "ready"}},
      {"speech over 15 s is cut at 240,000 samples",
       seq({{100, loud}}),
       {94 * kChunk, 6 * kChunk},
       {"listening", "stt:text", "transcribing", "stt:text", "ready"}},
      {"closed while idle after a segment drops the rest",
       seq({{1, loud}, {8, quiet}, {3, quiet}}),
       {9 * kChunk},
       {"listening", "stt:text", "ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.run(c.chunks);
    EXPECT_EQ(s.fake.sizes, c.segments);
    EXPECT_EQ(s.order(), c.order);
  }
}

TEST(WhisperSegmentation, IdleBufferKeepsOnlyTheLeadIn) {
  // While idle the buffer is cut to its last 8,000 samples whenever it passes 16,000, so after
  // 20 silent chunks 10,560 samples of lead-in remain in front of the speech.
  Session s;
  std::vector<Chunk> chunks;
  for (int i = 0; i < 20; ++i) chunks.push_back(Chunk(kChunk, static_cast<float>(i) / 1000.0f));
  chunks.push_back(loud());
  for (int i = 0; i < 8; ++i) chunks.push_back(quiet());
  s.run(chunks);
  ASSERT_EQ(s.fake.sizes, std::vector<size_t>{10'560 + 9 * kChunk});
  const auto& seg = s.fake.segments[0];
  EXPECT_EQ(seg.front(), 15.0f / 1000.0f);  // 10,560 = the last 320 of chunk 15 + chunks 16-19
  EXPECT_EQ(seg[319], 15.0f / 1000.0f);
  EXPECT_EQ(seg[320], 16.0f / 1000.0f);
  EXPECT_EQ(seg[10'560], 0.5f);
}

TEST(WhisperSegmentation, PeakIgnoresNotANumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(stt::peak({}), 0.0f);
  EXPECT_EQ(stt::peak({nan, -0.3f, 0.1f}), 0.3f);
  EXPECT_EQ(stt::peak({nan}), 0.0f);

  // A chunk of NaN with one loud sample is speech; an all-NaN one is not.
  Session s;
  Chunk nan_loud(kChunk, nan);
  nan_loud[7] = -0.9f;
  std::vector<Chunk> chunks{Chunk(kChunk, nan), nan_loud};
  for (int i = 0; i < 8; ++i) chunks.push_back(Chunk(kChunk, nan));
  s.run(chunks);
  EXPECT_EQ(s.fake.sizes, std::vector<size_t>{10 * kChunk});
}

TEST(WhisperSegmentation, TextsAreTrimmedCorrectedAndNumbered) {
  Session s;
  s.fake.answers = {"  murmurline rocks \n", " \t\n", fail("decoder exploded"), "third"};
  std::vector<Chunk> chunks;
  for (int i = 0; i < 4; ++i) {
    chunks.push_back(loud());
    for (int q = 0; q < 8; ++q) chunks.push_back(quiet());
  }
  testing::internal::CaptureStderr();
  s.run(chunks, std::nullopt, words::Corrector::make({"MurmurLine"}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.fake.sizes.size(), 4u);
  // White space only and a failed decode emit nothing and do not advance seq.
  EXPECT_EQ(s.texts(), (std::vector<std::string>{"MurmurLine rocks#0", "third#1"}));
  EXPECT_NE(err.find("[whisper] chunk decode failed: decoder exploded\n"), std::string::npos);
  EXPECT_EQ(s.statuses(), (std::vector<std::string>{"listening", "ready"}));
}

TEST(WhisperSegmentation, Dictation) {
  struct Case {
    const char* name;
    stt::Mode mode;
    bool fail_push;
    bool fail_boundary;
    std::vector<std::string> calls;
    size_t inject_errors;
  };
  const Case cases[] = {
      {"typing",
       stt::Mode::Typed,
       false,
       false,
       {"push:a", "boundary", "push:b", "boundary", "finish"},
       0},
      {"pasting",
       stt::Mode::Pasted,
       false,
       false,
       {"push:a", "boundary", "push:b", "boundary", "finish"},
       0},
      {"a failed push skips the boundary; one warning per session",
       stt::Mode::Typed,
       true,
       false,
       {"finish"},
       1},
      {"a failed boundary is warned once",
       stt::Mode::Pasted,
       false,
       true,
       {"push:a", "push:b", "finish"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<inject::Recorded>();
    rec->fail_push = c.fail_push;
    rec->fail_boundary = c.fail_boundary;
    inject::set_factory(inject::recording_factory(rec));
    Session s;
    s.fake.answers = {"a", "b"};
    s.run(seq({{1, loud}, {8, quiet}, {1, loud}, {8, quiet}}), c.mode);
    inject::set_factory(nullptr);
    EXPECT_EQ(rec->snapshot(), c.calls);
    EXPECT_EQ(rec->paste, c.mode == stt::Mode::Pasted);
    EXPECT_EQ(s.app.events_named("inject:error").size(), c.inject_errors);
    // The text goes out whether or not it could be injected.
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"a#0", "b#1"}));
  }
}

TEST(WhisperSegmentation, InjectorThatCannotStartEndsTheSession) {
  inject::set_factory(nullptr);  // no way to simulate input, as for an untrusted process
  Session s;
  auto [tx, rx] = chan::channel<Chunk>();
  stt::cmd::Start start{std::move(rx), std::nullopt, std::nullopt, std::nullopt, stt::Mode::Typed};
  stt::run_segmentation(s.app, s.status, std::move(start), s.fake.fn());
  EXPECT_EQ(s.statuses(),
            (std::vector<std::string>{
                "error:failed to initialize input injection: the application does not have the "
                "permission to simulate input"}));
  EXPECT_FALSE(tx.connected());  // the capture's next send fails
  EXPECT_EQ(s.status.get().state, "error");
}

TEST(WhisperSegmentation, TimeOutsCountAsQuietBeats) {
  Session s;
  auto [tx, rx] = chan::channel<Chunk>();
  ASSERT_TRUE(tx.send(loud()).has_value());
  stt::cmd::Start start{std::move(rx), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  std::thread session([&, start = std::move(start)]() mutable {
    stt::run_segmentation(s.app, s.status, std::move(start), s.fake.fn(),
                          stt::SegmenterOptions{std::chrono::milliseconds(1)});
  });
  // No further chunk arrives: eight time-outs end the segment.
  EXPECT_GE(s.app.wait_for("stt:text", std::chrono::seconds(30)), 0);
  tx.reset();
  session.join();
  EXPECT_EQ(s.fake.sizes, std::vector<size_t>{kChunk});
  EXPECT_EQ(s.order(), (std::vector<std::string>{"listening", "stt:text", "ready"}));
}

}  // namespace
