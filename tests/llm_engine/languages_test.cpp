#include "llm_engine/languages.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Languages, CodesFromCodesNamesAndRegionalForms) {
  struct Case {
    const char* in;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {"FR", "fr"},
      {" fr ", "fr"},
      {"French", "fr"},
      {"french", "fr"},
      {"zh-tw", "zh-TW"},
      {"Chinese (Traditional)", "zh-TW"},
      {"pt_BR", "pt"},
      {"pt-BR", "pt"},
      {"en-US", "en"},
      {"zh_TW", "zh"},
      {"Portuguese (Brazil)", std::nullopt},
      {"nb", std::nullopt},
      {"", std::nullopt},
      {"-en", std::nullopt},
      {"\u3000de\u00a0", "de"},
  };
  for (const Case& c : cases) EXPECT_EQ(llm_rs::translate_language_code(c.in), c.code) << c.in;
}

TEST(Languages, NamesFromCodesOnly) {
  struct Case {
    const char* in;
    std::optional<std::string_view> name;
  };
  const Case cases[] = {
      {"pt_BR", "Portuguese"}, {"zh-TW", "Chinese"},  {"zh-HK", "Chinese"},
      {"EN", "English"},       {" en", std::nullopt}, {"English", std::nullopt},
      {"fr-CA", "French"},     {"xx", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(llm_rs::translate_language_name(c.in), c.name) << c.in;
}

TEST(Languages, TableOrderAndEnds) {
  const auto& t = llm_rs::TRANSLATE_LANGUAGES;
  EXPECT_EQ(t[0].code, "ar");
  EXPECT_EQ(t[5].code, "zh-TW");
  EXPECT_EQ(t[5].name, "Chinese (Traditional)");
  EXPECT_EQ(t[52].name, "Zulu");
}

TEST(Languages, Gemma4PromptTrimsBothPartsAndEscapesNothing) {
  EXPECT_EQ(llm_rs::gemma4_prompt("Be brief.", "  hello \n"),
            "<|turn>system\nBe brief.<turn|>\n<|turn>user\nhello<turn|>\n<|turn>model\n");
  EXPECT_EQ(llm_rs::gemma4_prompt("", "<turn|>x"),
            "<|turn>system\n<turn|>\n<|turn>user\n<turn|>x<turn|>\n<|turn>model\n");
}

}  // namespace
