// File-system helpers of the settings and model code: whole-file writes (temporary name beside
// the target, then rename, so a reader sees the old file or the new one, never a torn one) and
// the operating system's error texts. Pure functions, any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.hpp"

namespace models::fsx {

// The operating system's text for an error number / error code ("No such file or directory").
std::string os_error(int err);
std::string os_error(const std::error_code& ec);

// Writes `content` as the whole new file at `path` (`mode` before the file-creation mask).
Status write_whole(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);

// Reads the whole file; fails with the OS error text.
Result<std::string> read_whole(const std::filesystem::path& path);

// A name beside `path` that no other thread or process of ours uses at the same time.
std::filesystem::path temp_beside(const std::filesystem::path& path);

}  // namespace models::fsx
