// Custom vocabulary: building the list, token corrections, the streaming stage and file JSON.
#include "app_core/words.hpp"

#include <gtest/gtest.h>

namespace {

using words::Corrector;

TEST(Corrector, MakeKeepsUsableWordsInOrder) {
  struct Case {
    std::vector<std::string> list;
    std::optional<std::vector<std::string>> want;
  };
  std::vector<Case> cases = {
      {{"  Kubernetes ", "", "two words"}, std::vector<std::string>{"Kubernetes"}},
      {{}, std::nullopt},
      {{"  ", "\t", "\xC2\xA0"}, std::nullopt},
      {{"\xE3\x80\x80Tokyo\xC2\xA0",
        "a\xE2\x80\x83"
        "b"},
       std::vector<std::string>{"Tokyo"}},
      {{"Foo", "foo", "Foo"}, std::vector<std::string>{"Foo", "foo", "Foo"}},
  };
  for (const auto& c : cases) {
    auto got = Corrector::make(c.list);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->words(), *c.want);
    }
  }
}

TEST(Corrector, FixTable) {
  struct Case {
    std::vector<std::string> words;
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      {{"Kubernetes"}, "kubernetes KUBERNETES Kubernetes", "Kubernetes Kubernetes Kubernetes"},
      {{"Kubernetes"}, "Kubernetis", "Kubernetes"},
      {{"Kubernetes"}, "Kubernetes's", "Kubernetes"},
      {{"Kubernetes"}, "Kubernetes\xE2\x80\x99s", "Kubernetes"},
      {{"Kubernetes"}, "Bubernetes", "Bubernetes"},
      {{"Kubernetes"}, "Kubernetesss!", "Kubernetes!"},
      {{"Kubernetes"}, "Kubernetessss", "Kubernetessss"},
      {{"Mirth"}, "Myrt Mirta", "Myrt Mirth"},
      {{"Oslo"}, "OSLO Osla oslo.", "Oslo Osla Oslo."},
      {{"Foo", "foo"}, "foo", "Foo"},
      {{"foo", "Foo"}, "Foo", "foo"},
      {{"Mirte", "Mirth"}, "mirth", "Mirth"},
      {{"Mirte", "Mirta"}, "mirtx", "Mirte"},
      {{"Mirtexx", "Mirtx"}, "mirtxx", "Mirtexx"},
      {{"Kubernetaa", "Kubernetes"}, "kubernetez", "Kubernetes"},
      {{"Kubernetes"}, "kubernetes-kubernetis, ok", "Kubernetes-Kubernetes, ok"},
      {{"e-mail"}, "email e-mail", "e-mail e-mail"},
      // Lengths count characters: "Café" has 4 (5 bytes), so only its case variants match.
      {{"Café"}, "CAFÉ cafe", "Café cafe"},
      {{"Zürich"}, "ZÜRICH zurich Zurigo", "Zürich Zürich Zurigo"},
      {{"k8s"}, "K8S k8s,", "k8s k8s,"},
      {{"Kubernetes"}, "", ""},
      {{"Kubernetes"}, "  ...  ", "  ...  "},
      // Greek capital sigma lower-cases to the final form at the end of a word.
      {{"\u039f\u0394\u039f\u03a3"}, "\u03bf\u03b4\u03bf\u03c2", "\u039f\u0394\u039f\u03a3"},
  };
  for (const auto& c : cases) {
    auto corr = Corrector::make(c.words);
    ASSERT_TRUE(corr);
    EXPECT_EQ(corr->fix(c.in), c.out) << c.in;
  }
}

TEST(Corrector, TokenCharacters) {
  EXPECT_TRUE(words::is_token_char(U'a'));
  EXPECT_TRUE(words::is_token_char(U'\u00B2'));  // superscript two, No
  EXPECT_TRUE(words::is_token_char(U'\u2163'));  // Roman numeral four, Nl
  EXPECT_TRUE(words::is_token_char(U'\u0663'));  // Arabic-Indic three, Nd
  EXPECT_TRUE(words::is_token_char(U'\u2019'));
  EXPECT_FALSE(words::is_token_char(U'-'));
  EXPECT_FALSE(words::is_token_char(U'\u2018'));
  EXPECT_FALSE(words::is_token_char(U' '));
  EXPECT_EQ(words::lower("\xC4\xB0"), U"i\u0307");  // full mapping, not the simple one
  EXPECT_EQ(words::levenshtein(U"kitten", U"sitting"), 3u);
}

TEST(WordFix, HoldsBackTheGrowingWord) {
  words::WordFix fix(*Corrector::make({"World", "Hello"}));
  EXPECT_EQ(fix.push("hello wor"), "Hello ");
  EXPECT_EQ(fix.pending, "wor");
  EXPECT_EQ(fix.push("ld is"), "World ");
  EXPECT_EQ(fix.pending, "is");
  EXPECT_EQ(fix.push("land"), "");
  EXPECT_EQ(fix.pending, "island");
  EXPECT_EQ(fix.push("\xE3\x80\x80"
                     "hello"),
            "island\xE3\x80\x80");
  EXPECT_EQ(fix.take_tail(), "Hello");
  EXPECT_EQ(fix.pending, "");
  EXPECT_EQ(fix.take_tail(), "");
}

TEST(FixWordsJson, RewritesTextAndWords) {
  auto corr = *Corrector::make({"Kubernetes"});
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  std::vector<Case> cases = {
      {R"({"text":"kubernetes"})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"[]", "[]"},
      {R"([{"words":[{"w":"kubernetis","start":0.5,"end":1.0},7,{"w":3}],"text":"kubernetis rocks","z":1},"str"])",
       R"([{"text":"Kubernetes rocks","words":[{"end":1.0,"start":0.5,"w":"Kubernetes"},7,{"w":3}],"z":1},"str"])"},
      {R"([{"text":5,"words":{"w":"kubernetis"}}])", R"([{"text":5,"words":{"w":"kubernetis"}}])"},
      {R"([ {"b":0.10000000149011612, "a":null} ])", R"([{"a":null,"b":0.10000000149011612}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(stt::fix_words_json(corr, c.in), c.out) << c.in;
}

}  // namespace
