#include "telemetry/queue.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/temp_dir.hpp"

namespace {

using telemetry::Event;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(QueueLine, ParsesOnlyWholeObjectsWithAStringName) {
  struct Case {
    const char* line;
    std::optional<std::string> e;
    std::optional<double> d;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"plain text", {}, {}},
      {R"({"d":1})", {}, {}},
      {R"({"e":"x","d":null,"other":[1]})", "x", {}},
      {R"(  {"d":2,"e":"y"}  )", "y", 2.0},
      {R"({"e":"z","d":-0.25})", "z", -0.25},
      {R"({"e":"s","d":"2"})", {}, {}},
      {R"({"e":3})", {}, {}},
      {R"(["e","x"])", {}, {}},
      {R"({"e":"a"}{"e":"b"})", {}, {}},
      {R"({"e":"a")", {}, {}},
      {"{\"e\":\"bad\xff\"}", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto ev = telemetry::parse_event_line(c.line);
    ASSERT_EQ(ev.has_value(), c.e.has_value());
    if (!ev) continue;
    EXPECT_EQ(ev->e, *c.e);
    EXPECT_EQ(ev->d, c.d);
  }
}

TEST(QueueLine, ValuesSurviveTheRoundTripAndNonFiniteOnesBecomeNoValue) {
  const double values[] = {0.1, 1e300, -3.0, 123456789.123456789, 5e-324};
  for (double v : values) {
    auto back = telemetry::parse_event_line(telemetry::event_line(Event{"v", v}));
    ASSERT_TRUE(back && back->d);
    EXPECT_EQ(*back->d, v);
  }
  EXPECT_EQ(telemetry::event_line(Event{"n", NAN}), R"({"e":"n","d":null})");
  EXPECT_EQ(telemetry::event_line(Event{"plain", std::nullopt}), R"({"e":"plain"})");
  auto back = telemetry::parse_event_line(telemetry::event_line(Event{"n", -INFINITY}));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->d);
}

TEST(InstallId, FileFormsDecideWhetherAFreshIdIsMade) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> kept_as;  // nullopt: a fresh id replaces the file
  };
  const std::string hex64(64, 'a');
  const Case cases[] = {
      {"upper case with spaces", "  ABCDEF0123456789  ", "abcdef0123456789"},
      {"unicode white space", "\u00a0abcdef0123456789\n", "abcdef0123456789"},
      {"64 digits", hex64, hex64},
      {"15 digits", "abcdef012345678", {}},
      {"dash", "abcdef01-23456789", {}},
      {"65 digits", hex64 + "b", {}},
      {"not utf-8", "abcdef0123456789\xff", {}},
      {"empty", "", {}},
      {"missing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) write_file(dir / "telemetry-id", *c.content);
    std::string id = telemetry::settle_install_id(dir.path());
    if (c.kept_as) {
      EXPECT_EQ(id, *c.kept_as);
      EXPECT_EQ(read_file(dir / "telemetry-id"), *c.content);
    } else {
      EXPECT_EQ(id.size(), 32u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(read_file(dir / "telemetry-id"), id);
      EXPECT_EQ(telemetry::settle_install_id(dir.path()), id);
    }
  }
}

TEST(InstallId, MissingFolderIsCreated) {
  TempDir dir;
  auto nested = dir / "a" / "b";
  std::string id = telemetry::settle_install_id(nested);
  EXPECT_EQ(read_file(nested / "telemetry-id"), id);
}

TEST(Durations, MillisecondsFromSecondsAndNanoseconds) {
  using namespace std::chrono;
  steady_clock::time_point t0{};
  EXPECT_EQ(telemetry::millis_between(t0, t0 + nanoseconds(1'500'000'001)), 1500.000001);
  EXPECT_EQ(telemetry::millis_between(t0 + seconds(1), t0), 0.0);
}

}  // namespace
