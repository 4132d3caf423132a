// Model deletion and storage sizes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app_core/library.hpp"
#include "app_core/llm.hpp"
#include "app_core/models.hpp"
#include "app_core/session.hpp"
#include "platform/os_error.hpp"

namespace fs = std::filesystem;

namespace models {

namespace {

using DirId = std::pair<dev_t, ino_t>;

uint64_t dir_size_walk(const fs::path& dir, std::vector<DirId>& walking) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  DirId id{st.st_dev, st.st_ino};
  // A link back to a folder that is being walked would never end: it counts 0.
  for (const DirId& w : walking)
    if (w == id) return 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  walking.push_back(id);
  uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    struct stat follow {};
    if (::stat(p.c_str(), &follow) == 0 && S_ISDIR(follow.st_mode)) {
      total += dir_size_walk(p, walking);
      continue;
    }
    struct stat own {};
    if (::lstat(p.c_str(), &own) == 0) total += static_cast<uint64_t>(own.st_size);
  }
  walking.pop_back();
  return total;
}

uint64_t length_or_zero(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

uint64_t dir_size(const fs::path& dir) {
  std::vector<DirId> walking;
  return dir_size_walk(dir, walking);
}

ojson storage_info(platform::AppHandle& app) {
  uint64_t models_bytes = 0;
  if (auto dir = models_dir(app)) models_bytes += dir_size(*dir);
  if (auto dir = llm::llm_dir(app)) models_bytes += dir_size(*dir);
  uint64_t library_bytes = 0;
  if (auto db = library::db_path(app)) {
    fs::path wal = *db, shm = *db;
    wal += "-wal";
    shm += "-shm";
    library_bytes = length_or_zero(*db) + length_or_zero(wal) + length_or_zero(shm);
  }
  return ojson{{"modelsBytes", models_bytes}, {"libraryBytes", library_bytes}};
}

Status delete_ai_models(platform::AppHandle& app, AppState& state,
                        std::chrono::milliseconds wait_limit) {
  state.llm_handle.unload(app);
  auto deadline = std::chrono::steady_clock::now() + wait_limit;
  // The worker clears the flag only after it has dropped its models; files are removed only
  // while no worker holds one open.
  while (state.llm_handle.running->load()) {
    if (std::chrono::steady_clock::now() > deadline)
      return fail("the AI model is still busy; try again in a moment");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto dir = llm::llm_dir(app);
  if (!dir) return {};
  for (std::string_view name : {kTranslateFile, kAssistantFile}) {
    fs::path p = *dir / name;
    if (!has_metadata(p)) continue;
    if (::unlink(p.c_str()) != 0)
      return fail(fmt::format("could not delete {}: {}", name, platform::os_error(errno)));
  }
  return {};
}

Status delete_models(platform::AppHandle& app, AppState& state,
                     std::chrono::milliseconds wait_limit) {
  if (auto st = session::refuse_while_busy(state); !st) return st;
  auto dir = models_dir(app);
  if (!dir) return fail(dir.error());
  if (has_metadata(*dir)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
    if (ec) return fail(platform::os_error(ec));
  }
  if (auto st = delete_ai_models(app, state, wait_limit); !st) return st;

  settings::Settings on_disk = settings::load(app);
  on_disk.modelPath.reset();
  if (auto st = settings::save(app, on_disk); !st) return st;

  EnginePaths paths;
  {
    std::lock_guard lk(state.current_settings_mu);
    state.current_settings.modelPath.reset();
    paths = engine_paths(app, state.current_settings);
  }
  {
    std::lock_guard lk(state.current_engine_mu);
    state.current_engine = to_engine_info(paths);
  }
  // A worker that has ended cannot reload; deleting still succeeded.
  (void)state.speech_worker.tx.send(stt::cmd::Reload{paths.dll, paths.model});
  return {};
}

}  // namespace models
