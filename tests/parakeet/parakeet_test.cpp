// The engine binding against the stand-in engine library, through the real dynamic loader.
#include "parakeet/parakeet.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace {

using parakeet_rs::Engine;
using parakeet_rs::LangTagFilter;
using parakeet_rs::Model;
using testing_support::TempDir;
using testing_support::write_file;

const std::string kLibDir = MM_BINARY_DIR "/lib/";
const std::string kStandin = kLibDir + "libparakeet.so";

// Strings (0), contexts (1) and streams (2) the stand-in has handed out and not had back.
int outstanding(int kind) {
  void* h = dlopen(kStandin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return -100;
  auto fn = reinterpret_cast<int (*)(int)>(dlsym(h, "parakeet_standin_outstanding"));
  int n = fn ? fn(kind) : -100;
  dlclose(h);
  return n;
}

std::shared_ptr<Engine> engine() {
  auto e = Engine::load_library(kStandin);
  EXPECT_TRUE(e) << e.error();
  return e ? *e : nullptr;
}

Model model(const TempDir& dir, const std::string& script) {
  auto path = dir / "model.txt";
  write_file(path, "parakeet-standin\n" + script);
  auto m = Model::load(engine(), path);
  if (!m) throw std::runtime_error(m.error());
  return std::move(*m);
}

TEST(EngineLoad, FailuresCarryTheirTexts) {
  TempDir dir;
  write_file(dir / "not-a-library.so", "hello");
  ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string starts;
    std::string contains;
  };
  std::vector<Case> cases = {
      {"lib/libparakeet.so", "failed to load lib/libparakeet.so: ", "not absolute"},
      {"libparakeet.so", "failed to load libparakeet.so: ", "not absolute"},
      {"/nonexistent/libparakeet.so",
       "failed to load /nonexistent/libparakeet.so: ", "No such file"},
      {(dir / "not-a-library.so").string(),
       "failed to load " + (dir / "not-a-library.so").string() + ": ", ""},
      {kStandin + std::string("\0x", 2), "failed to load ", "interior NUL"},
      // Refused at once rather than waiting for a writer.
      {(dir / "fifo.so").string(), "failed to load " + (dir / "fifo.so").string() + ": ",
       "not a regular file"},
      {kLibDir + "libparakeet_no_free_events.so",
       "missing symbol parakeet_capi_free_events: ", "parakeet_capi_free_events"},
      {kLibDir + "libparakeet_abi4.so", "parakeet ABI version 4 is older than required 5", ""},
  };
  for (const auto& c : cases) {
    auto e = Engine::load_library(c.path);
    ASSERT_FALSE(e) << c.path;
    EXPECT_TRUE(e.error().starts_with(c.starts)) << e.error();
    EXPECT_NE(e.error().find(c.contains), std::string::npos) << e.error();
  }
  auto abi4 = Engine::load_library(kLibDir + "libparakeet_abi4.so");
  EXPECT_EQ(abi4.error(), "parakeet ABI version 4 is older than required 5");
}

TEST(EngineLoad, AbiFiveAndAboveLoad) {
  for (const char* name : {"libparakeet.so", "libparakeet_abi6.so"}) {
    auto e = Engine::load_library(kLibDir + name);
    ASSERT_TRUE(e) << e.error();
    EXPECT_NE((*e)->handle, nullptr);
    EXPECT_NE((*e)->free_events, nullptr);
    EXPECT_GE((*e)->abi_version(), 5);
  }
}

TEST(ModelLoad, FailuresCarryTheirTexts) {
  TempDir dir;
  write_file(dir / "fails.txt", "parakeet-standin\nload-fail\n");
  write_file(dir / "garbage.txt", "this is not a model\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  auto e = engine();
  ASSERT_TRUE(e);
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  std::vector<Case> cases = {
      {dir / "missing.txt", "failed to load model " + (dir / "missing.txt").string()},
      {dir / "fails.txt", "failed to load model " + (dir / "fails.txt").string()},
      {dir / "garbage.txt", "failed to load model " + (dir / "garbage.txt").string()},
      {std::string("/tmp/a\0b", 8), "path contains an interior NUL byte"},
      {dir / "fifo.txt",
       "failed to load model " + (dir / "fifo.txt").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto m = Model::load(e, c.path);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(ModelLoad, DroppingTheModelFreesItsContext) {
  TempDir dir;
  int before = outstanding(1);
  {
    Model m = model(dir, "");
    EXPECT_EQ(outstanding(1), before + 1);
    Model moved = std::move(m);
    EXPECT_EQ(outstanding(1), before + 1);
  }
  EXPECT_EQ(outstanding(1), before);
}

TEST(Batch, TranscriptShowsWhatTheEngineReceived) {
  TempDir dir;
  Model m = model(dir, "");
  int strings = outstanding(0);
  std::vector<float> samples(44100 * 2, 0.25f);
  auto out = m.transcribe_batch_json(samples, 44100, "de");
  ASSERT_TRUE(out) << out.error();
  auto j = nlohmann::json::parse(*out);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["text"], "samples=88200 rate=44100 lang=de");
  ASSERT_EQ(j[0]["words"].size(), 3u);
  EXPECT_EQ(j[0]["words"][2]["w"], "lang=de");
  EXPECT_DOUBLE_EQ(j[0]["words"][2]["end"].get<double>(), 2.0);

  auto none = m.transcribe_batch_json(samples, 16000, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(nlohmann::json::parse(*none)[0]["text"], "samples=88200 rate=16000 lang=none");
  EXPECT_EQ(outstanding(0), strings);

  auto nul = m.transcribe_batch_json(samples, 16000, std::string("d\0e", 3));
  EXPECT_EQ(nul.error(), "string contains an interior NUL byte");
}

TEST(Batch, FailuresAndForeignBytes) {
  struct Case {
    std::string script;
    bool ok;
    std::string expect;
  };
  std::vector<Case> cases = {
      {"batch-fail \"decoder exploded\"\n", false, "decoder exploded"},
      {"batch-fail\n", false, "unknown error"},
      {"batch-raw \"[{\\\"text\\\":\\\"caf\\xe9\\\"}]\"\n", true,
       "[{\"text\":\"caf\xEF\xBF\xBD\"}]"},
      {"batch-raw \"\"\n", true, ""},
      {"batch \"kubernetis {samples}\"\n", true,
       R"([{"text":"kubernetis 3","words":[{"w":"kubernetis","start":0.000,"end":0.050},)"
       R"({"w":"3","start":0.050,"end":0.100}]}])"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Model m = model(dir, c.script);
    int strings = outstanding(0);
    std::vector<float> samples(3, 0.f);
    auto out = m.transcribe_batch_json(samples, 30, std::nullopt);
    ASSERT_EQ(out.has_value(), c.ok) << c.script;
    EXPECT_EQ(c.ok ? *out : out.error(), c.expect) << c.script;
    EXPECT_EQ(outstanding(0), strings) << "every returned text is released, empty ones too";
  }
}

TEST(Batch, TimesAreJsonInACommaDecimalLocale) {
  // The desktop shell adopts the user's locale; German writes 0.05 as "0,05" through printf.
  TempDir dir;
  const std::string loc = (dir / "de_DE.UTF-8").string();
  if (std::system(("localedef -i de_DE -f UTF-8 " + loc + " >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "localedef cannot build de_DE";
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  Model m = model(dir, "batch \"a b\"\n");
  std::vector<float> samples(3, 0.f);
  auto out = m.transcribe_batch_json(samples, 30, std::nullopt);
  setlocale(LC_NUMERIC, "C");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"([{"text":"a b","words":[{"w":"a","start":0.000,"end":0.050},)"
                  R"({"w":"b","start":0.050,"end":0.100}]}])");
}

TEST(Streaming, FeedsFinalizeAndRelease) {
  TempDir dir;
  Model m = model(dir,
                  "chunk 1 \"hello <e\"\n"
                  "chunk 2 \"n> world\" eou\n"
                  "sample 6000 \"[6000]\"\n"
                  "every \"|{total}\"\n"
                  "finalize \"bye {lang} {feeds} {loud}\"\n");
  int strings = outstanding(0), streams = outstanding(2);
  auto s = m.begin_stream("en");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(outstanding(2), streams + 1);
  // {loud} counts samples with |x| >= 0.1: 10 + 5 of each chunk, not the 0.09 ones.
  std::vector<float> chunk(2560, 0.f);
  std::fill_n(chunk.begin(), 10, 0.5f);
  std::fill_n(chunk.begin() + 10, 5, -0.1f);
  std::fill_n(chunk.begin() + 15, 5, 0.09f);
  std::vector<std::pair<std::string, bool>> got;
  for (int i = 0; i < 3; ++i) {
    auto f = s->feed(chunk);
    ASSERT_TRUE(f) << f.error();
    got.emplace_back(f->text, f->eou);
  }
  std::vector<std::pair<std::string, bool>> want = {
      {"hello <e|2560", false}, {"n> world|5120", true}, {"[6000]|7680", false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(s->finalize(), "bye en 3 45");
  EXPECT_EQ(outstanding(0), strings);
  s->reset();
  EXPECT_EQ(outstanding(2), streams);
}

TEST(Streaming, FailuresGiveTheEnginesText) {
  struct Case {
    std::string script;
    std::string error;
  };
  std::vector<Case> cases = {
      {"chunk 1 \"a\"\nfail 2 \"feed broke\"\n", "feed broke"},
      {"chunk 1 \"a\"\nfail 2\n", "unknown error"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Model m = model(dir, c.script);
    auto s = m.begin_stream(std::nullopt);
    ASSERT_TRUE(s);
    std::vector<float> chunk(10, 0.f);
    ASSERT_TRUE(s->feed(chunk));
    auto f = s->feed(chunk);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.error);
  }

  TempDir dir;
  Model failing = model(dir, "begin-fail \"no stream today\"\nfinalize-fail\n");
  auto s = failing.begin_stream("de");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "no stream today");
  EXPECT_EQ(failing.begin_stream(std::string("a\0", 2)).error(),
            "string contains an interior NUL byte");

  TempDir dir2;
  Model fin = model(dir2, "finalize-fail \"gone\"\n");
  auto s2 = fin.begin_stream(std::nullopt);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->finalize(), std::nullopt);
}

TEST(Streaming, AnEnginePanicReachesTheCaller) {
  TempDir dir;
  Model m = model(dir, "panic 1 \"engine fell over\"\n");
  auto s = m.begin_stream(std::nullopt);
  ASSERT_TRUE(s);
  std::vector<float> chunk(4, 0.f);
  EXPECT_THROW((void)s->feed(chunk), std::runtime_error);
}

TEST(OptCString, AbsentNulAndPlain) {
  EXPECT_EQ(parakeet_rs::opt_cstring(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(parakeet_rs::opt_cstring("en").value(), "en");
  EXPECT_EQ(parakeet_rs::opt_cstring(std::string("e\0n", 3)).error(),
            "string contains an interior NUL byte");
}

TEST(LangTags, Strip) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"<en> hello", "hello"},
      {"hi <en> there", "hi there"},
      {"hi<en> there", "hi there"},
      {"a <de> c", "a c"},
      {"a <b> c", "a <b> c"},
      {"x <abcdefg> y", "x <abcdefg> y"},
      {"5 < 6", "5 < 6"},
      {"<e-n>", ""},
      {"<e1>", "<e1>"},
      {"<de-AT>Hallo", "Hallo"},
      {"a<<en>b", "a<b"},
      {"<en>  two", " two"},
      {"<ab<cd> x", "<ab x"},
      {" <en> x", " x"},
      {"no tags at all ", "no tags at all "},
      {"caf\xC3\xA9 <fr> ok", "caf\xC3\xA9 ok"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(parakeet_rs::strip_lang_tags_no_trim(in), want) << in;
}

TEST(LangTags, StreamingFilter) {
  struct Step {
    std::string piece;
    std::string out;
    std::string pending;
  };
  std::vector<std::vector<Step>> runs = {
      {{"hello <e", "hello ", "<e"}, {"n> world", "world", ""}},
      {{"a <b c", "a <b c", ""}},
      {{"x <", "x ", "<"}, {"de-AT> y", "y", ""}},
      {{"x <abcdef", "x ", "<abcdef"}, {"g", "<abcdefg", ""}},
      {{"a < b", "a < b", ""}},
      {{"one ", "one ", ""}, {" two", "two", ""}, {"", "", ""}, {" three", " three", ""}},
      {{"<en", "", "<en"}, {">", "", ""}, {" hi", " hi", ""}},
  };
  for (const auto& run : runs) {
    LangTagFilter f;
    for (const auto& st : run) {
      EXPECT_EQ(f.push(st.piece), st.out) << st.piece;
      EXPECT_EQ(f.pending, st.pending) << st.piece;
    }
  }
  LangTagFilter f;
  f.last_was_space = true;
  EXPECT_EQ(f.collapse(" x"), "x");
  EXPECT_FALSE(f.last_was_space);
  EXPECT_EQ(f.collapse(""), "");
  EXPECT_FALSE(f.last_was_space);
  EXPECT_EQ(f.collapse("y "), "y ");
  EXPECT_TRUE(f.last_was_space);
}

}  // namespace
