// The model-file table, the engine path rules and the language-model folders.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app_core/llm.hpp"
#include "app_core/models.hpp"
#include "config/app_config.hpp"
#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace models {

namespace {

// "Exists" whatever the kind of entry, following links (as the metadata call does).
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return fs::path(v);
}

}  // namespace

Result<fs::path> models_dir(const platform::AppHandle& app) {
  auto dir = app.config_dir();
  if (!dir) return fail(dir.error());
  return *dir / "models";
}

Result<fs::path> model_file(const platform::AppHandle& app, std::string_view id) {
  auto in_models = [&](std::string_view name) -> Result<fs::path> {
    auto dir = models_dir(app);
    if (!dir) return fail(dir.error());
    return *dir / name;
  };
  auto in_llm = [&](std::string_view name) -> Result<fs::path> {
    auto dir = llm::llm_dir(app);
    if (!dir) return fail("no data directory");
    return *dir / name;
  };
  if (id == "q8_0" || id == "q6_k" || id == "q5_k" || id == "q4_k" || id == "f16")
    return in_models(fmt::format("{}-{}.gguf", kNemotronStem, id));
  if (id == "tiny") return in_models(kTinyFile);
  if (id == "speakers") return in_models(kSpeakersFile);
  if (id == "aiengine") return in_llm(kEnginePackFile);
  if (id == "translate") return in_llm(kTranslateFile);
  if (id == "assistant") return in_llm(kAssistantFile);
  return fail(fmt::format("unknown quantization: {}", id));
}

std::optional<fs::path> dev_root() {
  if (!config::kDevRoot) return std::nullopt;
  return fs::path(config::kDevRoot);
}

PathEnv PathEnv::current() {
  PathEnv env;
  env.stt_dll = env_path("STT_DLL");
  env.stt_model = env_path("STT_MODEL");
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) env.exe_dir = exe.parent_path();
  env.dev_root = models::dev_root();
  return env;
}

std::optional<fs::path> bundled_dll(const PathEnv& env) {
  if (!env.exe_dir) return std::nullopt;
  // The install prefix's library folder, the program being <prefix>/bin/<name>.
  if (env.exe_dir->has_parent_path()) {
    fs::path prefixed = env.exe_dir->parent_path() / "lib" / "murmurline" / kEngineLibrary;
    if (path_exists(prefixed)) return prefixed;
  }
  fs::path beside = *env.exe_dir / kEngineLibrary;
  if (path_exists(beside)) return beside;
  return std::nullopt;
}

std::optional<fs::path> bundled_dll(const platform::AppHandle&) {
  return bundled_dll(PathEnv::current());
}

EnginePaths engine_paths(const platform::AppHandle& app, const settings::Settings& s) {
  return engine_paths(app, s, PathEnv::current());
}

EnginePaths engine_paths(const platform::AppHandle& app, const settings::Settings& s,
                         const PathEnv& env) {
  const bool gpu = s.gpu.value_or(true);
  auto app_dir = app.config_dir();

  EnginePaths out;

  // Engine library.
  std::optional<fs::path> gpu_candidate;
  if (gpu && app_dir) {
    for (const char* kind : {"cuda", "vulkan"}) {
      fs::path p = *app_dir / "engine" / kind / kEngineLibrary;
      if (path_exists(p)) {
        gpu_candidate = p;
        break;
      }
    }
  }
  std::optional<fs::path> dll;
  if (env.stt_dll) {
    dll = env.stt_dll;
  } else if (gpu_candidate) {
    dll = gpu_candidate;
  }
  if (!dll && gpu && env.dev_root) {
    for (const char* kind : {"cuda", "vulkan"}) {
      // One file name with backslashes inside the developer root (a Windows-style layout).
      fs::path p = *env.dev_root / fmt::format(
                                       "spike\\lib\\parakeet-v0.4.0-lib-win-{0}-x64\\parakeet-"
                                       "v0.4.0-lib-win-{0}-x64\\parakeet.dll",
                                       kind);
      if (path_exists(p)) {
        dll = p;
        break;
      }
    }
  }
  if (!dll) dll = bundled_dll(env);
  if (!dll) {
    if (env.dev_root) {
      dll = *env.dev_root / "spike\\lib\\parakeet-v0.3.2-lib-win-cpu-x64\\parakeet.dll";
    } else if (env.exe_dir) {
      // Release builds: where the installed library belongs; its absence makes the load fail
      // and the worker report it.
      dll = env.exe_dir->parent_path() / "lib" / "murmurline" / kEngineLibrary;
    } else {
      dll = fs::path("/usr/lib/murmurline") / kEngineLibrary;
    }
  }
  out.dll = *dll;

  // Speech model.
  std::optional<fs::path> model;
  if (env.stt_model) {
    model = env.stt_model;
  } else if (s.modelPath) {
    model = fs::path(*s.modelPath);
  } else {
    for (std::string_view id : {"q8_0", "q6_k", "q5_k", "q4_k", "f16", "tiny"}) {
      auto f = model_file(app, id);
      if (f && path_exists(*f)) {
        model = *f;
        break;
      }
    }
  }
  if (!model) {
    std::string stem_q8 = fmt::format("{}-q8_0.gguf", kNemotronStem);
    if (env.dev_root) {
      model = *env.dev_root / ("spike\\" + stem_q8);
    } else if (auto dir = models_dir(app)) {
      // Release builds: the first catalog model's place; it is not there yet, so the load
      // fails and says so.
      model = *dir / stem_q8;
    } else {
      model = fs::path(stem_q8);
    }
  }
  out.model = *model;
  return out;
}

std::string display(const fs::path& p) { return utf8::lossy(p.native()); }

EngineInfo to_engine_info(const EnginePaths& p) { return {display(p.dll), display(p.model)}; }

}  // namespace models

namespace llm {

std::optional<fs::path> llm_dir(const platform::AppHandle& app) {
  auto dir = app.config_dir();
  if (!dir) return std::nullopt;
  return *dir / "llm";
}

std::optional<fs::path> engine_dir(const platform::AppHandle& app) {
  // Taken as set, without testing what is there; made absolute, so an empty or relative value
  // never becomes a search of the system's library path or depends on the working folder.
  if (const char* v = std::getenv("LLM_DIR")) {
    std::error_code ec;
    fs::path dir = *v ? fs::absolute(fs::path(v), ec) : fs::current_path(ec);
    return ec ? fs::path(v) : dir;
  }
  if (auto dir = llm_dir(app)) {
    fs::path bin = *dir / "bin";
    if (llm_rs::find_lib(bin, "llama")) return bin;
  }
  if (auto root = models::dev_root()) {
    for (const char* sub : {"llama-vulkan", "llama-cpu"}) {
      fs::path p = *root / "spike" / sub;
      if (llm_rs::find_lib(p, "llama")) return p;
    }
  }
  return std::nullopt;
}

}  // namespace llm
