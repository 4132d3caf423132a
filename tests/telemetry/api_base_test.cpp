#include "telemetry/api_base.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "config/app_config.hpp"

namespace {

struct EnvCase {
  const char* value;  // nullptr: unset
  std::string expected;
};

TEST(ApiBase, EnvironmentOverridesBuiltInOnlyWhenValidUtf8) {
  const std::string built_in = config::build::kApiBase;
  const EnvCase cases[] = {
      {nullptr, built_in},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},  // used exactly as set
      {" http://x ", " http://x "},
      {"", ""},
      {"http://bad\xff", built_in},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("BROOKVALE_API_BASE", c.value, 1);
    else
      unsetenv("BROOKVALE_API_BASE");
    EXPECT_EQ(telemetry::api_base(), c.expected) << (c.value ? c.value : "(unset)");
  }
  unsetenv("BROOKVALE_API_BASE");
  EXPECT_EQ(built_in.rfind("https://", 0), 0u);
  EXPECT_NE(built_in.back(), '/');
}

}  // namespace
