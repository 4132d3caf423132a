#include "app_core/docx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <expected>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace docx {

const std::string_view kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";

const std::string_view kRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

namespace {

// XML 1.0 allows tab, line feed, carriage return and the characters from U+0020 up, minus
// U+FFFE and U+FFFF; Word refuses a document holding anything else.
bool xml_char(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c < 0x20) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char32_t c : utf8::decode(text)) {
    switch (c) {
      case U'&':
        out += "&amp;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      default:
        if (xml_char(c)) utf8::append(out, c);
    }
  }
  return out;
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

Result<std::string> deflate_raw(std::string_view data) {
  z_stream zs{};
  // Negative window bits: a raw deflate stream, as ZIP stores it (no zlib header or trailer).
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(zs.msg ? zs.msg : "deflate initialisation failed");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::string msg = zs.msg ? zs.msg : "deflate failed";
  size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail(msg);
  out.resize(n);
  return out;
}

using platform::files::Fd;

// The file an export replaces: a symbolic link at `path` is followed to the file it points at,
// so the new content lands there and the link stays a link. 0, or the errno of the failure.
int resolve_links(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(sb.st_mode)) return 0;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    target.resize(static_cast<size_t>(n));
    if (!target.starts_with('/')) {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
  return ELOOP;
}

// A fresh temporary file beside `target`, created exclusively, never through a link.
std::expected<Fd, int> create_temp_beside(const std::string& target, std::string& temp) {
  static std::atomic<unsigned> counter{0};
  for (;;) {
    temp = fmt::format("{}.tmp-{}-{}", target, ::getpid(), ++counter);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return fd;
    if (errno != EEXIST) return std::unexpected(errno);
  }
}

// In place, as a last resort for a file we may write but whose folder we may not: the old
// content is gone once the file is opened.
Status overwrite_in_place(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return fail(platform::os_error_numbered(errno));
  if (int err = platform::files::write_all(fd.get(), data); err != 0)
    return fail(platform::os_error_numbered(err));
  if (int err = fd.close(); err != 0 && err != EINTR) return fail(platform::os_error_numbered(err));
  return {};
}

// Writes `data` as the whole new content of the export file at `path`, or fails leaving the
// earlier file as it was (a full disk, a failing write): the bytes go to a temporary file beside
// the file they replace, which is renamed over it once complete. A replaced file keeps its
// permission bits (and owner, where we may set it); a new one gets 0o666 before the mask.
// Failures are the OS error text with its number.
Status write_export(const std::string& path, std::string_view data) {
  std::string target = path;
  if (int err = resolve_links(target); err != 0) return fail(platform::os_error_numbered(err));
  struct stat old;
  const bool replacing = ::stat(target.c_str(), &old) == 0;
  if (replacing) {
    if (S_ISDIR(old.st_mode)) return fail(platform::os_error_numbered(EISDIR));
    // Renaming over a device or a pipe would replace the node itself.
    if (!S_ISREG(old.st_mode)) return fail("not a regular file");
    if (::access(target.c_str(), W_OK) != 0) return fail(platform::os_error_numbered(errno));
  }
  std::string temp;
  auto fd = create_temp_beside(target, temp);
  if (!fd) {
    if (replacing && fd.error() == EACCES) return overwrite_in_place(target, data);
    return fail(platform::os_error_numbered(fd.error()));
  }
  int err = 0;
  if (replacing) {
    (void)::fchown(fd->get(), old.st_uid, old.st_gid);
    if (::fchmod(fd->get(), old.st_mode & 07777) != 0) err = errno;
  }
  if (err == 0) err = platform::files::write_all(fd->get(), data);
  if (err == 0 && ::fsync(fd->get()) != 0) err = errno;
  if (int closed = fd->close(); err == 0 && closed != EINTR) err = closed;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err == 0) return {};
  ::unlink(temp.c_str());
  return fail(platform::os_error_numbered(err));
}

constexpr std::string_view kCouldNotWrite = "could not write {}: {}";

std::string could_not_write(std::string_view path, std::string_view reason) {
  return fmt::format(fmt::runtime(kCouldNotWrite), path, reason);
}

}  // namespace

std::string run(std::string_view text, bool bold) {
  std::string out = "<w:r>";
  if (bold) out += "<w:rPr><w:b/></w:rPr>";
  out += R"(<w:t xml:space="preserve">)";
  out += xml_text(text);
  out += "</w:t></w:r>";
  return out;
}

std::string body(const std::optional<std::string>& title, std::span<const DocxParagraph> paras) {
  std::string out;
  if (title) {
    out += R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>)";
    out += run(*title, true);
    out += "</w:p>";
  }
  for (const auto& p : paras) {
    out += "<w:p>";
    if (p.label && !p.label->empty()) out += run(*p.label + ": ", true);
    out += run(p.text, false);
    out += "</w:p>";
  }
  return out;
}

std::string document_xml(const std::optional<std::string>& title,
                         std::span<const DocxParagraph> paras) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      "<w:body>";
  out += body(title, paras);
  out += "</w:body></w:document>";
  return out;
}

Result<std::string> zip_archive(std::span<const ZipPart> parts) {
  constexpr uint32_t kDosTime = 0;                           // 00:00:00
  constexpr uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
  constexpr uint32_t kVersion = 20;                          // 2.0: deflate
  std::string out;
  std::string central;
  for (const auto& part : parts) {
    auto packed = deflate_raw(part.data);
    if (!packed) return fail(packed.error());
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(part.data.data()),
                                               static_cast<uInt>(part.data.size())));
    if (out.size() > UINT32_MAX || packed->size() > UINT32_MAX || part.data.size() > UINT32_MAX)
      return fail("archive too large");
    const uint32_t offset = static_cast<uint32_t>(out.size());
    auto common = [&](std::string& h) {
      put16(h, kVersion);  // version needed to extract
      put16(h, 0);         // flags
      put16(h, 8);         // deflate
      put16(h, kDosTime);
      put16(h, kDosDate);
      put32(h, crc);
      put32(h, static_cast<uint32_t>(packed->size()));
      put32(h, static_cast<uint32_t>(part.data.size()));
      put16(h, static_cast<uint32_t>(part.name.size()));
      put16(h, 0);  // extra field length
    };
    put32(out, 0x04034b50);
    common(out);
    out += part.name;
    out += *packed;

    put32(central, 0x02014b50);
    put16(central, kVersion);  // version made by (MS-DOS attributes)
    common(central);
    put16(central, 0);  // comment length
    put16(central, 0);  // disk number
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += part.name;
  }
  if (out.size() > UINT32_MAX) return fail("archive too large");
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(parts.size()));
  put16(out, static_cast<uint32_t>(parts.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);  // comment length
  return out;
}

Status save_docx(const std::string& path, const std::optional<std::string>& title,
                 std::span<const DocxParagraph> paras) {
  const std::string document = document_xml(title, paras);
  const ZipPart parts[] = {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kRels},
      {"word/document.xml", document},
  };
  auto zip = zip_archive(parts);
  if (!zip) return fail(could_not_write(path, zip.error()));
  if (auto st = write_export(path, *zip); !st) return fail(could_not_write(path, st.error()));
  return {};
}

Status save_text_file(const std::string& path, std::string_view contents) {
  if (auto st = write_export(path, contents); !st) return fail(could_not_write(path, st.error()));
  return {};
}

namespace {

using dispatch::Ctx;
using dispatch::Reply;
namespace args = dispatch::args;

// One paragraph object of "save_docx": "text" a string, "label" a string, null or absent;
// other keys are ignored. The reason text follows the reader's wording for records.
Result<DocxParagraph> read_paragraph(const json& v) {
  if (!v.is_object()) return fail(args::type_mismatch(v, "struct DocxParagraph"));
  DocxParagraph p;
  auto label = v.find("label");
  if (label != v.end() && !label->is_null()) {
    if (!label->is_string()) return fail(args::type_mismatch(*label, "a string"));
    p.label = label->get<std::string>();
  }
  auto text = v.find("text");
  if (text == v.end()) return fail("missing field `text`");
  if (!text->is_string()) return fail(args::type_mismatch(*text, "a string"));
  p.text = text->get<std::string>();
  return p;
}

Reply cmd_save_text_file(Ctx& c) {
  auto path = args::path(c, "path", kCouldNotWrite);
  if (!path) return fail(path.error());
  auto contents = args::text(c, "contents");
  if (!contents) return fail(contents.error());
  if (auto st = save_text_file(*path, *contents); !st) return fail(st.error());
  return ojson(nullptr);
}

Reply cmd_save_docx(Ctx& c) {
  auto path = args::path(c, "path", kCouldNotWrite);
  if (!path) return fail(path.error());
  auto title = args::text_or_null(c, "title");
  if (!title) return fail(title.error());
  auto arr = args::array(c, "paragraphs", "a sequence");
  if (!arr) return fail(arr.error());
  std::vector<DocxParagraph> paras;
  paras.reserve((*arr)->size());
  for (const auto& v : **arr) {
    auto p = read_paragraph(v);
    if (!p) return fail(args::invalid(c, "paragraphs", p.error()));
    paras.push_back(std::move(*p));
  }
  if (auto st = save_docx(*path, *title, paras); !st) return fail(st.error());
  return ojson(nullptr);
}

using dispatch::Needs;
using dispatch::Runs;

constexpr dispatch::Command kCommands[] = {
    {"save_text_file", Runs::Main, Needs::Nothing, cmd_save_text_file},
    {"save_docx", Runs::Main, Needs::Nothing, cmd_save_docx},
};

}  // namespace

std::span<const dispatch::Command> commands() { return kCommands; }

}  // namespace docx
