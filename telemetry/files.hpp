// Whole-file reads and writes for the telemetry files. A write goes to a temporary name beside
// the target (unique per process and thread, so two panicking threads never share one) and is
// renamed over it, so a reader sees the old file, the new file, or none, never a torn one.
// Errors are reported as `false` / nullopt; every caller ignores them on purpose.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry::files {

// `mode` before the process's file-creation mask.
bool write_whole(const std::filesystem::path& path, std::string_view content, mode_t mode);

enum class ReadError { Missing, Unreadable, TooLarge };
struct ReadResult {
  std::optional<std::string> text;
  ReadError error = ReadError::Missing;
};
// Reads the whole file when it holds at most `max_bytes`.
ReadResult read_whole(const std::filesystem::path& path, size_t max_bytes);

void remove_quietly(const std::filesystem::path& path);

}  // namespace telemetry::files
