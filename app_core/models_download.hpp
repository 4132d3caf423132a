// Model downloads: the "download_model" / "cancel_download" commands, the download task that
// streams one file from the model server into "<file>.part" (resuming it), and the engine
// pack's verification and unpacking.
//
// Threads: the commands run on the main thread; the task runs on the application handle's
// run time and emits its events from there. The only shared state is `AppState`'s download slot
// (`download_cancel_mu`, a leaf lock held for a test and a store) and the atomic cancel flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_state.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace models {

struct DownloadConfig {
  using Clock = std::chrono::steady_clock;

  std::string models_url;          // the model server's models folder, no trailing slash
  std::string engine_pack_sha256;  // hex digest of the engine pack
  std::string ca_file;             // extra trust anchors (tests); empty = the system's
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::chrono::milliseconds progress_interval{200};
  long connect_timeout_s = 10;
  // A body that moves less than this many bytes per second for that long is given up.
  long low_speed_bytes = 1;
  long low_speed_time_s = 60;
  uint64_t max_unpacked_bytes = uint64_t{2} << 30;

  // The addresses and digest this build was configured with.
  static DownloadConfig built_in();
};

// The configuration the commands use: the built-in one unless a test replaced it.
DownloadConfig download_config();

namespace testing {
// Test-only seam: points the commands at another model server (such as one on 127.0.0.1).
// `std::nullopt` restores the built-in configuration.
void set_download_config(std::optional<DownloadConfig> cfg);
}  // namespace testing

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The download task's body: returns the finished file (the unpack folder for the engine pack).
Result<std::filesystem::path> download(platform::AppHandle& app, const std::string& id,
                                       const CancelFlag& cancel, const DownloadConfig& cfg);
Result<std::filesystem::path> download(platform::AppHandle& app, const std::string& id,
                                       const CancelFlag& cancel);

// Unpacks every file of a ZIP archive into `dest`, flat (file names only).
Status unzip_flat(const std::filesystem::path& archive, const std::filesystem::path& dest,
                  uint64_t max_unpacked_bytes = uint64_t{2} << 30);

// Lower-case hex SHA-256 of a whole file.
Result<std::string> sha256_file(const std::filesystem::path& path);

// "download_model": starts the task and returns at once.
Status download_model(platform::AppHandle& app, const std::shared_ptr<AppState>& state,
                      std::string_view id);
// "cancel_download".
void cancel_download(AppState& state);

}  // namespace models
