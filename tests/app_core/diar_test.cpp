// Speaker labels in the application: the model file's place, the majority rule, word labels of
// file transcripts, the live attributor, and the speech worker's diarizer cache.
#include "app_core/diar.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app_core/stt.hpp"
#include "platform/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using diar::SpeakerSegment;
using testing_support::TempDir;
using testing_support::write_file;

const fs::path kModel = MM_BINARY_DIR "/test-models/diar-test.onnx";

TEST(DiarModelPath, EnvironmentThenModelsFolderThenDeveloperCopy) {
  TempDir dir;
  const fs::path models = dir / "models", dev = dir / "dev", elsewhere = dir / "mine.onnx";
  fs::create_directories(models);
  fs::create_directories(dev);
  const fs::path installed = models / "diar-streaming-sortformer-4spk-v2.1.onnx";
  const fs::path dev_copy = dev / "spike\\diar\\diar_streaming_sortformer_4spk-v2.1.onnx";
  write_file(elsewhere, "x");
  struct Case {
    const char* name;
    std::optional<fs::path> env;
    bool installed, dev_copy, dev_root;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"env names a file", elsewhere, true, true, true, elsewhere},
      {"env names a missing file", dir / "gone.onnx", true, true, true, std::nullopt},
      {"env empty", fs::path(""), true, true, true, std::nullopt},
      {"models folder", std::nullopt, true, true, true, installed},
      {"developer copy", std::nullopt, false, true, true, dev_copy},
      {"release build", std::nullopt, false, true, false, std::nullopt},
      {"nothing", std::nullopt, false, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(installed);
    fs::remove(dev_copy);
    if (c.installed) write_file(installed, "x");
    if (c.dev_copy) write_file(dev_copy, "x");
    EXPECT_EQ(
        diar::model_path(c.env, models, c.dev_root ? std::optional<fs::path>(dev) : std::nullopt),
        c.want);
  }
}

TEST(DiarModelPath, DiarAvailableAnswersFromTheEnvironment) {
  TempDir dir;
  platform::RecordingApp app(dir.path());
  auto available = [&] {
    std::promise<dispatch::Reply> p;
    auto f = p.get_future();
    EXPECT_TRUE(dispatch::Dispatcher::instance().invoke(
        app, "diar_available", json::object(), [&](dispatch::Reply r) { p.set_value(r); }));
    return f.get();
  };
  ::setenv("DIAR_MODEL", kModel.c_str(), 1);
  EXPECT_EQ(available(), ojson(true));
  ::setenv("DIAR_MODEL", (dir / "none.onnx").c_str(), 1);
  EXPECT_EQ(available(), ojson(false));
  ::unsetenv("DIAR_MODEL");
}

TEST(DiarMajority, AFifthOfTheRangeTiesToTheHigherSpeaker) {
  using Segs = std::vector<SpeakerSegment>;
  const struct {
    const char* name;
    Segs segs;
    uint64_t start, end;
    std::optional<uint8_t> want;
  } cases[] = {
      {"exactly a fifth", {{1000, 5800, 1}}, 1000, 25000, 1},
      {"just under a fifth", {{1000, 5799, 1}}, 1000, 25000, std::nullopt},
      {"equal overlaps", {{0, 100, 1}, {0, 100, 2}}, 0, 100, 2},
      {"one speaker's segments add up", {{0, 60, 0}, {30, 90, 0}, {0, 100, 1}}, 0, 100, 0},
      {"an empty range", {{0, 100, 0}}, 50, 50, std::nullopt},
      {"no overlap", {{0, 100, 0}}, 200, 300, std::nullopt},
      {"speakers above 3 count for nobody", {{0, 100, 7}}, 0, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diar::majority_speaker(c.segs, c.start, c.end), c.want);
  }
}

TEST(DiarMergeWords, LabelsByOverlapThenByANearbySegment) {
  // Speaker 0 from 1 s to 2 s, speaker 1 from 4 s to 5 s.
  const std::vector<SpeakerSegment> segs = {{16000, 32000, 0}, {64000, 80000, 1}};
  const struct {
    const char* name;
    std::string word;
    std::string want;
  } cases[] = {
      {"inside a turn", R"({"w":"a","start":1.2,"end":1.5})",
       R"({"end":1.5,"speaker":0,"start":1.2,"w":"a"})"},
      {"0.3 s before a turn", R"({"w":"a","start":3.5,"end":3.7})",
       R"({"end":3.7,"speaker":1,"start":3.5,"w":"a"})"},
      {"0.5 s from every turn", R"({"w":"a","start":2.5,"end":3.5})",
       R"({"end":3.5,"start":2.5,"w":"a"})"},
      {"an old label is replaced", R"({"w":"a","start":4.5,"end":4.6,"speaker":3})",
       R"({"end":4.6,"speaker":1,"start":4.5,"w":"a"})"},
      {"an old label stays without overlap", R"({"w":"a","start":2.5,"end":3.5,"speaker":3})",
       R"({"end":3.5,"speaker":3,"start":2.5,"w":"a"})"},
      {"a missing end", R"({"w":"a","start":1.5})", R"({"start":1.5,"w":"a"})"},
      {"a null start", R"({"w":"a","start":null,"end":1.5})",
       R"({"end":1.5,"start":null,"w":"a"})"},
      {"a text time", R"({"w":"a","start":"1","end":1.5})", R"({"end":1.5,"start":"1","w":"a"})"},
      {"a negative time counts as 0", R"({"w":"a","start":-5,"end":0.7})",
       R"({"end":0.7,"speaker":0,"start":-5,"w":"a"})"},
      {"huge times saturate", R"({"w":"a","start":1e300,"end":1e301})",
       R"({"end":1e+301,"start":1e+300,"w":"a"})"},
      {"not an object", R"(7)", R"(7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = diar::merge_words_json(R"([{"words":[)" + c.word + R"(],"text":"t"}])", segs);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, R"([{"text":"t","words":[)" + c.want + "]}]");
  }
  auto rest =
      diar::merge_words_json(R"([{"words":[]},{"words":[{"w":"b","start":1.2,"end":1.5}]}])", segs);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, R"([{"words":[]},{"words":[{"end":1.5,"start":1.2,"w":"b"}]}])");
}

TEST(DiarMergeWords, Errors) {
  for (const char* doc : {"[]", "{}", R"([{"text":"x"}])", R"([{"words":{}}])", "[1]"}) {
    SCOPED_TRACE(doc);
    auto out = diar::merge_words_json(doc, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "no words array");
  }
  auto bad = diar::merge_words_json("[{", {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

TEST(DiarAttributor, SpansLabelsAndHorizon) {
  diar::Attributor a;
  a.record_span(0, 50000);   // [0, 50000)
  a.mark_boundary(60000);    // the next span starts here
  a.record_span(1, 300000);  // at most 8 s back: [172000, 300000)
  a.record_span(2, 300000);  // [300000, 300000)
  ASSERT_EQ(a.pending().size(), 3u);
  EXPECT_EQ(a.pending()[0].start, 0u);
  EXPECT_EQ(a.pending()[1].start, 172000u);
  EXPECT_EQ(a.pending()[2].start, 300000u);

  a.absorb({{0, 40000, 1}}, 20000);
  a.absorb({}, 10000);  // ready_upto only grows
  EXPECT_EQ(a.ready_upto(), 20000u);
  using Labels = std::vector<std::pair<uint64_t, std::optional<uint8_t>>>;
  EXPECT_EQ(a.take_ready(49999), Labels{});
  // Span 0 shifted by 14,400 samples: [0, 35600), inside speaker 1's turn.
  EXPECT_EQ(a.take_ready(50000), (Labels{{0, 1}}));
  a.absorb({{285000, 285600, 2}}, 300000);
  // Span 1 [157600, 285600): nobody a fifth. Span 2 shifted to [285600, 285601): speaker 2 only
  // when its one widened sample is covered, which it is not (the turn ends at 285600).
  EXPECT_EQ(a.take_ready(UINT64_MAX), (Labels{{1, std::nullopt}, {2, std::nullopt}}));
  EXPECT_TRUE(a.pending().empty());
}

TEST(DiarAttributor, ASpanOfOneSampleAtTheStart) {
  diar::Attributor a;
  a.record_span(0, 10000);  // shifted: [0, 0) widened to [0, 1)
  a.absorb({{0, 1, 3}}, 0);
  using Labels = std::vector<std::pair<uint64_t, std::optional<uint8_t>>>;
  EXPECT_EQ(a.take_ready(UINT64_MAX), (Labels{{0, 3}}));
}

TEST(DiarAttributor, ALongSessionKeepsOnlyWhatLabelsCanStillReach) {
  // Twenty minutes of chunks with a turn each, speakers changing every ten chunks: every label
  // is the one all the segments give, while the segments kept stay a handful.
  diar::Attributor a;
  std::vector<diar::SpeakerSegment> all;
  uint64_t total = 0;
  size_t most = 0;
  for (uint64_t i = 0; i < 7500; ++i) {
    total += 2560;
    a.record_span(i, total);
    const diar::SpeakerSegment turn{total - 2560, total, static_cast<unsigned>(i / 10 % 2)};
    all.push_back(turn);
    a.absorb({turn}, total);
    const auto got = a.take_ready(total + diar::Attributor::kShift);
    ASSERT_EQ(got.size(), 1u);
    const uint64_t start = total - 2560 - diar::Attributor::kShift;
    const uint64_t end = total > diar::Attributor::kShift ? total - diar::Attributor::kShift : 0;
    if (i >= 6) {
      ASSERT_EQ(got[0].second, diar::majority_speaker(all, start, end)) << i;
    }
    most = std::max(most, a.segments().size());
  }
  EXPECT_TRUE(a.pending().empty());
  EXPECT_LE(most, 10u);
}

TEST(DiarCache, OneLoadPerPathAndAFailedLoadEmptiesTheCache) {
  TempDir dir;
  stt::DiarCache cache;
  EXPECT_EQ(stt::ensure_diar(cache, std::nullopt), nullptr);
  stt::Diarizer* a = stt::ensure_diar(cache, kModel);
  ASSERT_NE(a, nullptr);
  a->chunk_len = 5;  // a mark that a reload would lose
  // Equal component by component: the same diarizer, nothing re-read.
  const fs::path same = kModel.parent_path().string() + "//./" + kModel.filename().string();
  EXPECT_EQ(stt::ensure_diar(cache, same), a);
  EXPECT_EQ(a->chunk_len, 5u);
  EXPECT_EQ(stt::ensure_diar(cache, std::nullopt), nullptr);
  EXPECT_EQ(cache.diarizer.get(), a);

  write_file(dir / "junk.onnx", "junk");
  testing::internal::CaptureStderr();
  EXPECT_EQ(stt::ensure_diar(cache, dir / "junk.onnx"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[diar] speaker-label model failed to load: ONNX Runtime error: "),
            std::string::npos)
      << err;
  EXPECT_EQ(cache.diarizer, nullptr);
  EXPECT_FALSE(cache.path);
  stt::Diarizer* again = stt::ensure_diar(cache, kModel);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->chunk_len, 124u);
}

}  // namespace
