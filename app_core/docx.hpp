// Transcript export files: "save_text_file" (a text the page composed, written as is) and
// "save_docx" (a minimal Word document: a ZIP package of three parts).
//
// The archive is built in memory with zlib (raw deflate, level 6) and written by us. Both files
// are written whole: into a temporary file beside the one they replace, renamed over it when
// complete, so a failure leaves an earlier file at the path as it was. Every failure names the
// path. Both commands run on the
// main thread and touch only the file named by the path; no lock is involved.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_core/dispatch.hpp"
#include "platform/result.hpp"

namespace docx {

struct DocxParagraph {
  std::optional<std::string> label;  // written bold before the text, followed by ": "
  std::string text;
};

// The two fixed parts of the package (429 and 297 bytes).
extern const std::string_view kContentTypes;
extern const std::string_view kRels;

// One WordprocessingML run: `w:r` with the escaped text, bold when asked.
std::string run(std::string_view text, bool bold);
// The body content: an optional Heading1 title paragraph, then one paragraph each.
std::string body(const std::optional<std::string>& title, std::span<const DocxParagraph> paras);
// The whole "word/document.xml" part.
std::string document_xml(const std::optional<std::string>& title,
                         std::span<const DocxParagraph> paras);

struct ZipPart {
  std::string_view name;
  std::string_view data;
};
// A ZIP archive of the parts in order: deflate level 6, dated 1980-01-01 00:00:00, no ZIP64.
// Fails with zlib's message.
Result<std::string> zip_archive(std::span<const ZipPart> parts);

// Each failure is "could not write {path}: {reason}".
Status save_docx(const std::string& path, const std::optional<std::string>& title,
                 std::span<const DocxParagraph> paras);
Status save_text_file(const std::string& path, std::string_view contents);

// The "save_text_file" and "save_docx" rows of the command table.
std::span<const dispatch::Command> commands();

}  // namespace docx
