#include "llm_engine/languages.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string_view>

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

// The 53 rows as the product defines them, in order: code, English name, and the name the name
// lookup gives for the code. Each row is also found by its code and by its name.
TEST(Languages, TheWholeTableAndBothLookupsRowByRow) {
  struct Row {
    std::string_view code, name, short_name;
  };
  const Row golden[] = {
      {"ar", "Arabic", "Arabic"},
      {"bn", "Bengali", "Bengali"},
      {"bg", "Bulgarian", "Bulgarian"},
      {"ca", "Catalan", "Catalan"},
      {"zh", "Chinese", "Chinese"},
      {"zh-TW", "Chinese (Traditional)", "Chinese"},
      {"hr", "Croatian", "Croatian"},
      {"cs", "Czech", "Czech"},
      {"da", "Danish", "Danish"},
      {"nl", "Dutch", "Dutch"},
      {"en", "English", "English"},
      {"et", "Estonian", "Estonian"},
      {"fi", "Finnish", "Finnish"},
      {"fr", "French", "French"},
      {"de", "German", "German"},
      {"el", "Greek", "Greek"},
      {"gu", "Gujarati", "Gujarati"},
      {"he", "Hebrew", "Hebrew"},
      {"hi", "Hindi", "Hindi"},
      {"hu", "Hungarian", "Hungarian"},
      {"is", "Icelandic", "Icelandic"},
      {"id", "Indonesian", "Indonesian"},
      {"it", "Italian", "Italian"},
      {"ja", "Japanese", "Japanese"},
      {"kn", "Kannada", "Kannada"},
      {"ko", "Korean", "Korean"},
      {"lv", "Latvian", "Latvian"},
      {"lt", "Lithuanian", "Lithuanian"},
      {"ms", "Malay", "Malay"},
      {"ml", "Malayalam", "Malayalam"},
      {"mr", "Marathi", "Marathi"},
      {"no", "Norwegian", "Norwegian"},
      {"fa", "Persian", "Persian"},
      {"pl", "Polish", "Polish"},
      {"pt", "Portuguese", "Portuguese"},
      {"pa", "Punjabi", "Punjabi"},
      {"ro", "Romanian", "Romanian"},
      {"ru", "Russian", "Russian"},
      {"sr", "Serbian", "Serbian"},
      {"sk", "Slovak", "Slovak"},
      {"sl", "Slovenian", "Slovenian"},
      {"es", "Spanish", "Spanish"},
      {"sw", "Swahili", "Swahili"},
      {"sv", "Swedish", "Swedish"},
      {"tl", "Tagalog", "Tagalog"},
      {"ta", "Tamil", "Tamil"},
      {"te", "Telugu", "Telugu"},
      {"th", "Thai", "Thai"},
      {"tr", "Turkish", "Turkish"},
      {"uk", "Ukrainian", "Ukrainian"},
      {"ur", "Urdu", "Urdu"},
      {"vi", "Vietnamese", "Vietnamese"},
      {"zu", "Zulu", "Zulu"},
  };
  ASSERT_EQ(std::size(llm_rs::TRANSLATE_LANGUAGES), std::size(golden));
  for (size_t i = 0; i < std::size(golden); ++i) {
    const Row& g = golden[i];
    SCOPED_TRACE(g.code);
    EXPECT_EQ(llm_rs::TRANSLATE_LANGUAGES[i].code, g.code);
    EXPECT_EQ(llm_rs::TRANSLATE_LANGUAGES[i].name, g.name);
    EXPECT_EQ(llm_rs::translate_language_code(g.code), g.code);
    EXPECT_EQ(llm_rs::translate_language_code(g.name), g.code);
    EXPECT_EQ(llm_rs::translate_language_name(g.code), g.short_name);
  }
}

TEST(Languages, Gemma4PromptTrimsBothPartsAndEscapesNothing) {
  EXPECT_EQ(llm_rs::gemma4_prompt("Be brief.", "  hello \n"),
            "<|turn>system\nBe brief.<turn|>\n<|turn>user\nhello<turn|>\n<|turn>model\n");
  EXPECT_EQ(llm_rs::gemma4_prompt("", "<turn|>x"),
            "<|turn>system\n<turn|>\n<|turn>user\n<turn|>x<turn|>\n<|turn>model\n");
}

}  // namespace
