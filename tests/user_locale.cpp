// Runs a test program in the user's locale, as the desktop shell does (it adopts the locale of
// the session). Active only when MM_TEST_USER_LOCALE is set, so ordinary runs keep the "C"
// locale whatever the developer's environment says; the CTest entries that set it pick a locale
// whose decimal separator is a comma, and the environment refuses to run when that locale is
// missing rather than passing in "C".
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace {

class UserLocale : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::setlocale(LC_ALL, "");
    ASSERT_NE(name, nullptr) << "the locale named by the environment is not installed";
    const std::string point = std::localeconv()->decimal_point;
    ASSERT_EQ(point, ",") << "the locale " << name << " does not write decimal commas";
  }
};

const bool registered = [] {
  if (std::getenv("MM_TEST_USER_LOCALE"))
    ::testing::AddGlobalTestEnvironment(new UserLocale);  // gtest owns it
  return true;
}();

}  // namespace
