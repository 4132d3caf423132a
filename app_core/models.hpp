// Model management: the model-file table, the engine library and model the speech worker loads,
// the two catalogs, deletion and storage sizes, and the settings command that reacts to changes.
// Downloads live in models_download.hpp, the update check in models_update.hpp.
//
// Everything here runs on the calling thread (the main thread for the commands) and keeps no
// state of its own: shared state is `AppState`, whose locks are taken one at a time (never two at
// once; `engine_paths` may run while the caller holds `current_settings_mu`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_core/app_state.hpp"
#include "app_core/dispatch.hpp"
#include "app_core/engine_info.hpp"
#include "app_core/settings.hpp"
#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace models {

// ---- Model-file table -------------------------------------------------------------------------

inline constexpr std::string_view kNemotronStem = "nemotron-3.5-asr-streaming-0.6b";
inline constexpr std::string_view kTinyFile = "ggml-tiny.bin";
inline constexpr std::string_view kSpeakersFile = "diar-streaming-sortformer-4spk-v2.1.onnx";
// The llama.cpp v0.9.0 build for Linux x86-64 (CPU back ends) that the language-model worker loads.
inline constexpr std::string_view kEnginePackFile = "llama-v0.9.0-bin-linux-x64.zip";
inline constexpr std::string_view kTranslateFile = llm::kTranslateModelFile;
inline constexpr std::string_view kAssistantFile = llm::kAssistantModelFile;

// <application folder>/models, or the path resolver's error. Creates nothing.
Result<std::filesystem::path> models_dir(const platform::AppHandle& app);
// The file of a model id (exact, case-sensitive); never tests whether it exists.
Result<std::filesystem::path> model_file(const platform::AppHandle& app, std::string_view id);

// ---- Engine paths and active model ------------------------------------------------------------

// What the path rules read besides the settings and the application folder; tests inject it.
struct PathEnv {
  std::optional<std::filesystem::path> stt_dll;    // "STT_DLL"
  std::optional<std::filesystem::path> stt_model;  // "STT_MODEL"
  std::optional<std::filesystem::path> exe_dir;    // folder of the running program
  std::optional<std::filesystem::path> dev_root;   // developer builds only
  static PathEnv current();
};

struct EnginePaths {
  std::filesystem::path dll;
  std::filesystem::path model;
};

inline constexpr std::string_view kEngineLibrary = "libparakeet.so";

EnginePaths engine_paths(const platform::AppHandle& app, const settings::Settings& s);
EnginePaths engine_paths(const platform::AppHandle& app, const settings::Settings& s,
                         const PathEnv& env);
// The engine library installed with the program: <prefix>/lib/murmurline/libparakeet.so (the
// program being <prefix>/bin/...), else libparakeet.so beside the program.
std::optional<std::filesystem::path> bundled_dll(const platform::AppHandle& app);
std::optional<std::filesystem::path> bundled_dll(const PathEnv& env);
// The developer root fixed at build time; none in release builds, which never load code or
// models from a build-machine path.
std::optional<std::filesystem::path> dev_root();

// Display form (invalid UTF-8 becomes U+FFFD).
std::string display(const std::filesystem::path& p);
EngineInfo to_engine_info(const EnginePaths& p);

// "set_active_model".
Status set_active_model(platform::AppHandle& app, AppState& state, std::string_view id);

// ---- Catalogs -----------------------------------------------------------------------------------

struct CatalogRow {
  std::string_view id;
  uint64_t size_mb;
};
inline constexpr CatalogRow SPEECH_CATALOG[] = {{"q8_0", 938}, {"q6_k", 816}, {"q5_k", 748},
                                                {"q4_k", 684}, {"f16", 1415}, {"tiny", 78}};
inline constexpr CatalogRow AI_CATALOG[] = {
    {"aiengine", 9}, {"translate", 2375}, {"assistant", 2963}};

Result<ojson> list_models(const platform::AppHandle& app, AppState& state);
Result<ojson> ai_models(const platform::AppHandle& app);

// ---- Deletion and storage -----------------------------------------------------------------------

// Total logical size below `dir`; folder links are followed, a link back to a folder being
// walked is cut. Never fails (unreadable entries count 0).
uint64_t dir_size(const std::filesystem::path& dir);
// Unloads the language model, waits (up to `wait_limit`) for its worker to let go, then removes
// the two language-model files.
Status delete_ai_models(platform::AppHandle& app, AppState& state,
                        std::chrono::milliseconds wait_limit = std::chrono::seconds(5));
Status delete_models(platform::AppHandle& app, AppState& state,
                     std::chrono::milliseconds wait_limit = std::chrono::seconds(5));
// {"modelsBytes", "libraryBytes"}.
ojson storage_info(platform::AppHandle& app);

// ---- Settings command ---------------------------------------------------------------------------

Status set_settings(platform::AppHandle& app, AppState& state, const settings::Settings& next);

// ---- Commands -----------------------------------------------------------------------------------

// "get_settings", "set_settings", "get_hotkey_error", "list_models", "download_model",
// "cancel_download", "set_active_model", "delete_models", "engine_info", "storage_info",
// "check_updates", "open_update_url", "ai_models".
std::span<const dispatch::Command> commands();

}  // namespace models
