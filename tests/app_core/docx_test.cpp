#include "app_core/docx.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "app_core/dispatch.hpp"
#include "platform/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// ---- a small reader of the ZIP layout, independent of the writer ----

struct ZipEntry {
  std::string name;
  uint16_t method = 0, time = 0, date = 0, flags = 0;
  uint32_t crc = 0, csize = 0, usize = 0;
  std::string raw;   // stored (compressed) bytes
  std::string data;  // inflated
};

uint32_t rd(const std::string& s, size_t at, int n) {
  if (at + n > s.size()) throw std::runtime_error("truncated archive");
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string inflate_raw(const std::string& in, size_t expected) {
  std::string out(expected, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || n != expected) throw std::runtime_error("bad deflate stream");
  return out;
}

// Reads the central directory (from the end record) and checks each local header against it.
std::vector<ZipEntry> read_zip(const std::string& z) {
  if (z.size() < 22) throw std::runtime_error("too short");
  size_t eocd = z.size() - 22;  // no archive comment
  EXPECT_EQ(rd(z, eocd, 4), 0x06054b50u);
  EXPECT_EQ(rd(z, eocd + 20, 2), 0u);
  uint32_t count = rd(z, eocd + 10, 2);
  EXPECT_EQ(rd(z, eocd + 8, 2), count);
  uint32_t cd_size = rd(z, eocd + 12, 4);
  uint32_t cd_off = rd(z, eocd + 16, 4);
  EXPECT_EQ(cd_off + cd_size, eocd);
  std::vector<ZipEntry> out;
  size_t p = cd_off;
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(rd(z, p, 4), 0x02014b50u);
    ZipEntry e;
    e.flags = rd(z, p + 8, 2);
    e.method = rd(z, p + 10, 2);
    e.time = rd(z, p + 12, 2);
    e.date = rd(z, p + 14, 2);
    e.crc = rd(z, p + 16, 4);
    e.csize = rd(z, p + 20, 4);
    e.usize = rd(z, p + 24, 4);
    uint32_t nlen = rd(z, p + 28, 2), xlen = rd(z, p + 30, 2), clen = rd(z, p + 32, 2);
    uint32_t local = rd(z, p + 42, 4);
    e.name = z.substr(p + 46, nlen);
    p += 46 + nlen + xlen + clen;
    // The local header repeats what the central directory says.
    EXPECT_EQ(rd(z, local, 4), 0x04034b50u);
    EXPECT_EQ(rd(z, local + 6, 2), e.flags);
    EXPECT_EQ(rd(z, local + 8, 2), e.method);
    EXPECT_EQ(rd(z, local + 10, 2), e.time);
    EXPECT_EQ(rd(z, local + 12, 2), e.date);
    EXPECT_EQ(rd(z, local + 14, 4), e.crc);
    EXPECT_EQ(rd(z, local + 18, 4), e.csize);
    EXPECT_EQ(rd(z, local + 22, 4), e.usize);
    uint32_t lnlen = rd(z, local + 26, 2), lxlen = rd(z, local + 28, 2);
    EXPECT_EQ(z.substr(local + 30, lnlen), e.name);
    e.raw = z.substr(local + 30 + lnlen + lxlen, e.csize);
    e.data = inflate_raw(e.raw, e.usize);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()), e.crc);
    out.push_back(std::move(e));
  }
  EXPECT_EQ(p, eocd);
  return out;
}

// Raw deflate at level 6 from zlib's own one-shot compressor (zlib framing stripped).
std::string reference_deflate6(const std::string& data) {
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 6),
            Z_OK);
  return out.substr(2, n - 6);
}

// The regular files of a folder, by name, sorted.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DocxTest : public ::testing::Test {
 protected:
  TempDir tmp;
  platform::RecordingApp app{tmp / "config"};

  dispatch::Reply call(std::string_view name, const json& args) {
    std::optional<dispatch::Reply> out;
    bool handled = dispatch::Dispatcher::instance().invoke(
        app, name, args, [&](dispatch::Reply r) { out = std::move(r); });
    EXPECT_TRUE(handled);
    return out ? std::move(*out) : dispatch::Reply(fail("no answer"));
  }
};

constexpr const char* kDocHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
constexpr const char* kDocTail = "</w:body></w:document>";

TEST(Docx, RunsEscapeOnlyTheThreeCharacters) {
  EXPECT_EQ(docx::run("a < b & c > d", false),
            R"(<w:r><w:t xml:space="preserve">a &lt; b &amp; c &gt; d</w:t></w:r>)");
  EXPECT_EQ(docx::run("&lt; \"q\" 'a'\t\n", true),
            "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">&amp;lt; \"q\" 'a'\t\n"
            "</w:t></w:r>");
  // Characters XML cannot hold are dropped; tab, line feed and carriage return stay.
  EXPECT_EQ(docx::run(std::string("a\0b\x01\x0b\x1f"
                                  "c\t\r\n\xEF\xBF\xBF"
                                  "d",
                                  14),
                      false),
            "<w:r><w:t xml:space=\"preserve\">abc\t\r\nd</w:t></w:r>");
}

TEST(Docx, FixedPartsHaveTheirSizes) {
  EXPECT_EQ(docx::kContentTypes.size(), 429u);
  EXPECT_EQ(docx::kRels.size(), 297u);
}

struct GoldenCase {
  const char* name;
  std::optional<std::string> title;
  std::vector<docx::DocxParagraph> paras;
  const char* body;
};

TEST(Docx, GoldenDocumentXml) {
  const std::string plain = R"(<w:t xml:space="preserve">)";
  const GoldenCase cases[] = {
      {"empty", std::nullopt, {}, ""},
      {"empty title",
       "",
       {},
       R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>)"
       R"(<w:t xml:space="preserve"></w:t></w:r></w:p>)"},
      {"labels",
       "Notes",
       {{std::nullopt, "no label"}, {"", "empty label"}, {"Speaker 2", "hi"}, {"x", ""}},
       R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>)"
       R"(<w:t xml:space="preserve">Notes</w:t></w:r></w:p>)"
       R"(<w:p><w:r><w:t xml:space="preserve">no label</w:t></w:r></w:p>)"
       R"(<w:p><w:r><w:t xml:space="preserve">empty label</w:t></w:r></w:p>)"
       R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">Speaker 2: </w:t></w:r>)"
       R"(<w:r><w:t xml:space="preserve">hi</w:t></w:r></w:p>)"
       R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">x: </w:t></w:r>)"
       R"(<w:r><w:t xml:space="preserve"></w:t></w:r></w:p>)"},
      {"escapes",
       "R&D <draft>",
       {{"A&B", "a < b & c > d"}},
       R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>)"
       R"(<w:t xml:space="preserve">R&amp;D &lt;draft&gt;</w:t></w:r></w:p>)"
       R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">A&amp;B: </w:t></w:r>)"
       R"(<w:r><w:t xml:space="preserve">a &lt; b &amp; c &gt; d</w:t></w:r></w:p>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docx::document_xml(c.title, c.paras), std::string(kDocHead) + c.body + kDocTail);
  }
}

TEST_F(DocxTest, PackageLayoutThroughTheCommand) {
  fs::path out = tmp / "t.docx";
  ASSERT_TRUE(call("save_docx", {{"path", out.string()},
                                 {"title", "Title"},
                                 {"paragraphs", {{{"label", "Speaker 1"}, {"text", "Hello"}}}}})
                  .has_value());
  auto entries = read_zip(read_file(out));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "[Content_Types].xml");
  EXPECT_EQ(entries[1].name, "_rels/.rels");
  EXPECT_EQ(entries[2].name, "word/document.xml");
  EXPECT_EQ(entries[0].data, docx::kContentTypes);
  EXPECT_EQ(entries[1].data, docx::kRels);
  std::vector<docx::DocxParagraph> paras{{"Speaker 1", "Hello"}};
  EXPECT_EQ(entries[2].data, docx::document_xml("Title", paras));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, 8);     // deflate
    EXPECT_EQ(e.time, 0);       // 00:00:00
    EXPECT_EQ(e.date, 0x21);    // 1980-01-01
    EXPECT_EQ(e.flags & 1, 0);  // not encrypted
    EXPECT_EQ(e.raw, reference_deflate6(e.data));
  }
}

TEST_F(DocxTest, PythonDocxReadsTheDocument) {
  fs::path out = tmp / "read me.docx";
  json paras = json::array({{{"label", "Speaker 1"}, {"text", "Hello & <welcome>"}},
                            {{"label", nullptr}, {"text", "Plain\u00e9 \u2014 text"}},
                            {{"text", "ctl\u0001 gone"}}});
  ASSERT_TRUE(
      call("save_docx", {{"path", out.string()}, {"title", "Meeting"}, {"paragraphs", paras}})
          .has_value());
  fs::path script = tmp / "read.py";
  write_file(script,
             "import sys, docx\n"
             "d = docx.Document(sys.argv[1])\n"
             "for p in d.paragraphs:\n"
             "    style = p._p.xpath('./w:pPr/w:pStyle/@w:val')\n"
             "    runs = '|'.join(('B:' if r.bold else '') + r.text for r in p.runs)\n"
             "    sys.stdout.write((style[0] if style else '-') + ' ' + runs + '\\n')\n");
  fs::path result = tmp / "result.txt";
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + out.string() + "' > '" +
                    result.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  std::string got = read_file(result);
  ASSERT_EQ(rc, 0) << got;
  EXPECT_EQ(got,
            "Heading1 B:Meeting\n"
            "- B:Speaker 1: |Hello & <welcome>\n"
            "- Plain\u00e9 \u2014 text\n"
            "- ctl gone\n");
}

TEST_F(DocxTest, EmptyDocumentIsAValidPackage) {
  fs::path out = tmp / "empty.docx";
  ASSERT_TRUE(
      call("save_docx", {{"path", out.string()}, {"title", nullptr}, {"paragraphs", json::array()}})
          .has_value());
  auto entries = read_zip(read_file(out));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].data, std::string(kDocHead) + kDocTail);
}

TEST_F(DocxTest, OverwritesAnExistingFile) {
  fs::path out = tmp / "old.docx";
  write_file(out, std::string(100000, 'z'));
  ASSERT_TRUE(
      call("save_docx", {{"path", out.string()}, {"paragraphs", json::array()}}).has_value());
  EXPECT_EQ(read_zip(read_file(out)).size(), 3u);
}

TEST_F(DocxTest, RejectionsNameThePathOrTheArgument) {
  std::string missing = (tmp / "no such folder" / "x.docx").string();
  auto r =
      call("save_docx", {{"path", missing}, {"title", nullptr}, {"paragraphs", json::array()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "could not write " + missing + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp / "no such folder"));

  std::string p = (tmp / "bad.docx").string();
  const std::pair<json, std::string> cases[] = {
      {{{"title", nullptr}, {"paragraphs", json::array()}},
       "invalid args `path` for command `save_docx`: command save_docx missing required key path"},
      {{{"path", p}, {"title", 5}, {"paragraphs", json::array()}},
       "invalid args `title` for command `save_docx`: invalid type: integer `5`, expected a "
       "string"},
      {{{"path", p}, {"paragraphs", json::object()}},
       "invalid args `paragraphs` for command `save_docx`: invalid type: map, expected a "
       "sequence"},
      {{{"path", p}},
       "invalid args `paragraphs` for command `save_docx`: command save_docx missing required "
       "key paragraphs"},
      {{{"path", p}, {"paragraphs", {{{"label", "x"}}}}},
       "invalid args `paragraphs` for command `save_docx`: missing field `text`"},
      {{{"path", p}, {"paragraphs", {{{"text", 1}}}}},
       "invalid args `paragraphs` for command `save_docx`: invalid type: integer `1`, expected a "
       "string"},
      {{{"path", p}, {"paragraphs", {{{"text", "a"}, {"label", false}}}}},
       "invalid args `paragraphs` for command `save_docx`: invalid type: boolean `false`, "
       "expected a string"},
      {{{"path", p}, {"paragraphs", {"x"}}},
       "invalid args `paragraphs` for command `save_docx`: invalid type: string \"x\", expected "
       "struct DocxParagraph"},
      {{{"path", p}},  // save_text_file without contents
       "invalid args `contents` for command `save_text_file`: command save_text_file missing "
       "required key contents"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [args, text] = cases[i];
    SCOPED_TRACE(args.dump());
    auto r = call(i + 1 == std::size(cases) ? "save_text_file" : "save_docx", args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(DocxTest, TextFileIsWrittenExactly) {
  fs::path out = tmp / "t.txt";
  write_file(out, "previous longer content");
  std::string contents("h\xC3\xA9llo\0world\r\n1\n00:00:01,000", 27);
  ASSERT_TRUE(call("save_text_file", {{"path", out.string()}, {"contents", contents}}).has_value());
  EXPECT_EQ(read_file(out), contents);
  ASSERT_TRUE(call("save_text_file", {{"path", out.string()}, {"contents", ""}}).has_value());
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);

  fs::path fresh = tmp / "fresh.txt";
  mode_t old = ::umask(022);
  ASSERT_TRUE(call("save_text_file", {{"path", fresh.string()}, {"contents", "x"}}).has_value());
  ::umask(old);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  auto r = call("save_text_file", {{"path", tmp.path().string()}, {"contents", "x"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "could not write " + tmp.path().string() + ": Is a directory (os error 21)");
}

TEST_F(DocxTest, ExportsAreWrittenWholeOrNotAtAll) {
  // A failing write (the file-size limit stands in for a full disk) leaves the earlier file as
  // it was and no temporary file beside it.
  fs::path out = tmp / "victim.txt";
  write_file(out, "the earlier export");
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto text =
      call("save_text_file", {{"path", out.string()}, {"contents", std::string(10000, 'x')}});
  // Letters that do not compress: the package stays above the limit.
  std::string big_title(20000, 'y');
  std::mt19937 rng(7);
  for (char& ch : big_title) ch = static_cast<char>('a' + rng() % 26);
  auto doc = call("save_docx",
                  {{"path", out.string()}, {"title", big_title}, {"paragraphs", json::array()}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "could not write " + out.string() + ": File too large (os error 27)");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(read_file(out), "the earlier export");
  EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"victim.txt"});

  // A replaced file keeps its permission bits.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(call("save_text_file", {{"path", out.string()}, {"contents", "new"}}).has_value());
  EXPECT_EQ(read_file(out), "new");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DocxTest, ALinkStaysALinkAndItsTargetIsReplaced) {
  fs::create_directories(tmp / "real");
  fs::path target = tmp / "real/notes.txt";
  write_file(target, "old");
  fs::create_symlink("real/notes.txt", tmp / "link.txt");  // relative, as users make them
  fs::create_symlink("link.txt", tmp / "link2.txt");       // and a chain of two
  ASSERT_TRUE(
      call("save_text_file", {{"path", (tmp / "link2.txt").string()}, {"contents", "new"}}));
  EXPECT_TRUE(fs::is_symlink(tmp / "link.txt"));
  EXPECT_TRUE(fs::is_symlink(tmp / "link2.txt"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(files_in(tmp / "real"), std::vector<std::string>{"notes.txt"});

  // A link to a file not there yet creates that file.
  fs::create_symlink("real/fresh.docx", tmp / "dangling.docx");
  ASSERT_TRUE(call("save_docx",
                   {{"path", (tmp / "dangling.docx").string()}, {"paragraphs", json::array()}}));
  EXPECT_TRUE(fs::is_symlink(tmp / "dangling.docx"));
  EXPECT_EQ(read_zip(read_file(tmp / "real/fresh.docx")).size(), 3u);
}

TEST_F(DocxTest, APathWithANulIsRefusedWhole) {
  // Cut at the NUL, this path would name the victim.
  fs::path victim = tmp / "victim.txt";
  write_file(victim, "keep me");
  const std::string path = victim.string() + std::string("\0.new", 5);
  for (const char* cmd : {"save_text_file", "save_docx"}) {
    SCOPED_TRACE(cmd);
    auto r = call(cmd, {{"path", path}, {"contents", "x"}, {"paragraphs", json::array()}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "could not write " + path + ": path contains an interior NUL byte");
  }
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"victim.txt"});
}

}  // namespace
