// The model-file table, the engine path rules over a temporary tree, the catalogs and the
// active model.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app_core/llm.hpp"
#include "app_core/models.hpp"
#include "tests/app_core/models_fixture.hpp"

using models_test::Env;
namespace fs = std::filesystem;
using testing_support::write_file;

namespace {

std::string q(std::string_view id) {
  return fmt::format("nemotron-3.5-asr-streaming-0.6b-{}.gguf", id);
}

struct NoHome : models_test::App {
  using App::App;
  Result<fs::path> config_dir() const override { return fail("could not resolve the home folder"); }
};

}  // namespace

TEST(ModelFileTable, IdsFoldersAndErrors) {
  Env env;
  struct Case {
    std::string id;
    std::string expected;  // relative to the config folder, or the error text
    bool ok;
  } cases[] = {
      {"q8_0", "models/" + q("q8_0"), true},
      {"q6_k", "models/" + q("q6_k"), true},
      {"q5_k", "models/" + q("q5_k"), true},
      {"q4_k", "models/" + q("q4_k"), true},
      {"f16", "models/" + q("f16"), true},
      {"tiny", "models/ggml-tiny.bin", true},
      {"speakers", "models/diar-streaming-sortformer-4spk-v2.1.onnx", true},
      {"aiengine", "llm/llama-v0.9.0-bin-linux-x64.zip", true},
      {"translate", "llm/translategemma-4b-it-Q4_K_M.gguf", true},
      {"assistant", "llm/gemma-4-E2B-it-Q4_K_M.gguf", true},
      {"Tiny", "unknown quantization: Tiny", false},
      {"q8_0 ", "unknown quantization: q8_0 ", false},
      {"", "unknown quantization: ", false},
  };
  for (auto& c : cases) {
    auto r = models::model_file(env.app, c.id);
    if (c.ok) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, env.cfg / c.expected) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
  EXPECT_FALSE(fs::exists(env.cfg)) << "forming paths creates nothing";

  testing_support::TempDir tmp;
  NoHome app(tmp.path());
  EXPECT_EQ(models::model_file(app, "tiny").error(), "could not resolve the home folder");
  EXPECT_EQ(models::model_file(app, "translate").error(), "no data directory");
  EXPECT_EQ(models::models_dir(app).error(), "could not resolve the home folder");
}

TEST(EnginePaths, RulesOverATemporaryTree) {
  const std::string cuda_dev =
      "spike\\lib\\parakeet-v0.4.0-lib-win-cuda-x64\\parakeet-v0.4.0-lib-win-cuda-x64\\parakeet."
      "dll";
  const std::string vulkan_dev =
      "spike\\lib\\parakeet-v0.4.0-lib-win-vulkan-x64\\parakeet-v0.4.0-lib-win-vulkan-x64\\"
      "parakeet.dll";
  const std::string cpu_dev = "spike\\lib\\parakeet-v0.3.2-lib-win-cpu-x64\\parakeet.dll";
  const std::string dev_model = "spike\\" + q("q8_0");

  // Paths are written relative to the test's root: "cfg/" is the application folder, "dev/"
  // the developer root, "prefix/" the install prefix (the program in prefix/bin).
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::optional<bool> gpu;
    std::optional<std::string> model_setting;
    std::optional<std::string> stt_dll, stt_model;
    bool dev_build;
    std::string dll, model;
  } cases[] = {
      {"nothing, developer build", {}, {}, {}, {}, {}, true, "dev/" + cpu_dev, "dev/" + dev_model},
      {"nothing, release build",
       {},
       {},
       {},
       {},
       {},
       false,
       "prefix/lib/murmurline/libparakeet.so",
       "cfg/models/" + q("q8_0")},
      {"cuda before vulkan",
       {"cfg/engine/cuda/libparakeet.so", "cfg/engine/vulkan/libparakeet.so"},
       {},
       {},
       {},
       {},
       true,
       "cfg/engine/cuda/libparakeet.so",
       "dev/" + dev_model},
      {"vulkan alone",
       {"cfg/engine/vulkan/libparakeet.so"},
       true,
       {},
       {},
       {},
       true,
       "cfg/engine/vulkan/libparakeet.so",
       "dev/" + dev_model},
      {"STT_DLL wins over a GPU build, without existence test",
       {"cfg/engine/cuda/libparakeet.so"},
       {},
       {},
       "/nowhere/libx.so",
       {},
       true,
       "/nowhere/libx.so",
       "dev/" + dev_model},
      {"gpu off skips GPU builds and developer GPU paths",
       {"cfg/engine/cuda/libparakeet.so", "dev/" + cuda_dev, "prefix/bin/libparakeet.so"},
       false,
       {},
       {},
       {},
       true,
       "prefix/bin/libparakeet.so",
       "dev/" + dev_model},
      {"developer GPU path, cuda first",
       {"dev/" + vulkan_dev, "dev/" + cuda_dev, "prefix/lib/murmurline/libparakeet.so"},
       {},
       {},
       {},
       {},
       true,
       "dev/" + cuda_dev,
       "dev/" + dev_model},
      {"developer GPU paths ignored in a release build",
       {"dev/" + vulkan_dev, "prefix/bin/libparakeet.so"},
       {},
       {},
       {},
       {},
       false,
       "prefix/bin/libparakeet.so",
       "cfg/models/" + q("q8_0")},
      {"installed library before the one beside the program",
       {"prefix/lib/murmurline/libparakeet.so", "prefix/bin/libparakeet.so"},
       {},
       {},
       {},
       {},
       true,
       "prefix/lib/murmurline/libparakeet.so",
       "dev/" + dev_model},
      {"first downloaded model in catalog order",
       {"cfg/models/ggml-tiny.bin", "cfg/models/" + q("q4_k"), "cfg/models/" + q("f16")},
       {},
       {},
       {},
       {},
       true,
       "dev/" + cpu_dev,
       "cfg/models/" + q("q4_k")},
      {"tiny only when nothing else is there",
       {"cfg/models/ggml-tiny.bin"},
       {},
       {},
       {},
       {},
       true,
       "dev/" + cpu_dev,
       "cfg/models/ggml-tiny.bin"},
      {"a folder of the model's name counts",
       {"cfg/models/" + q("q6_k") + "/x"},
       {},
       {},
       {},
       {},
       true,
       "dev/" + cpu_dev,
       "cfg/models/" + q("q6_k")},
      {"modelPath without existence test",
       {"cfg/models/ggml-tiny.bin"},
       {},
       "/gone/model.gguf",
       {},
       {},
       true,
       "dev/" + cpu_dev,
       "/gone/model.gguf"},
      {"STT_MODEL wins over modelPath",
       {},
       {},
       "/a.gguf",
       {},
       "/b.gguf",
       true,
       "dev/" + cpu_dev,
       "/b.gguf"},
  };
  for (auto& c : cases) {
    testing_support::TempDir tmp;
    models_test::App app(tmp / "cfg");
    for (auto& f : c.files) write_file(tmp / f, "x");
    fs::create_directories(tmp / "prefix/bin");
    models::PathEnv env;
    env.exe_dir = tmp / "prefix/bin";
    if (c.dev_build) env.dev_root = tmp / "dev";
    if (c.stt_dll) env.stt_dll = fs::path(*c.stt_dll);
    if (c.stt_model) env.stt_model = fs::path(*c.stt_model);
    settings::Settings s;
    s.gpu = c.gpu;
    s.modelPath = c.model_setting;
    auto p = models::engine_paths(app, s, env);
    auto expect = [&](const std::string& rel) {
      return rel.starts_with("/") ? fs::path(rel) : tmp / rel;
    };
    EXPECT_EQ(p.dll, expect(c.dll)) << c.name;
    EXPECT_EQ(p.model, expect(c.model)) << c.name;
  }
}

TEST(EnginePaths, BundledLibrary) {
  testing_support::TempDir tmp;
  models::PathEnv env;
  EXPECT_FALSE(models::bundled_dll(env));
  env.exe_dir = tmp / "bin";
  EXPECT_FALSE(models::bundled_dll(env));
  write_file(tmp / "bin/libparakeet.so", "x");
  EXPECT_EQ(models::bundled_dll(env), tmp / "bin/libparakeet.so");
  write_file(tmp / "lib/murmurline/libparakeet.so", "x");
  EXPECT_EQ(models::bundled_dll(env), tmp / "lib/murmurline/libparakeet.so");
}

TEST(EnginePaths, DisplayFormReplacesInvalidBytes) {
  EXPECT_EQ(models::display(fs::path("/m/a\xff.bin")), "/m/a\xEF\xBF\xBD.bin");
}

TEST(Catalogs, SpeechRowsAndTheActiveOne) {
  Env env;
  auto r = env.call("list_models");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 6u);
  const char* order[] = {"q8_0", "q6_k", "q5_k", "q4_k", "f16", "tiny"};
  const uint64_t sizes[] = {938, 816, 748, 684, 1415, 78};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(
        dump_compact((*r)[i]),
        fmt::format(R"({{"quant":"{}","sizeMb":{},"installed":false,"path":null,"active":false}})",
                    order[i], sizes[i]));
  }

  // tiny downloaded, no modelPath: the path rules choose it, so its row is active.
  write_file(env.cfg / "models/ggml-tiny.bin", "x");
  write_file(env.cfg / "models" / q("q5_k"), "x");
  env.state->current_engine.model = (env.cfg / "models/ggml-tiny.bin").string();
  r = env.call("list_models");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[5]["installed"], true);
  EXPECT_EQ((*r)[5]["active"], true);
  EXPECT_EQ((*r)[5]["path"], (env.cfg / "models/ggml-tiny.bin").string());
  EXPECT_EQ((*r)[2]["installed"], true);
  EXPECT_EQ((*r)[2]["active"], false);

  // A model path that names a deleted file shows no active row.
  env.state->current_engine.model = (env.cfg / "models" / q("q8_0")).string();
  r = env.call("list_models");
  for (auto& row : *r) EXPECT_EQ(row["active"], false);
}

TEST(Catalogs, LanguageModelRows) {
  Env env(/*register_state=*/false);
  unsetenv("LLM_DIR");
  auto r = env.call("ai_models");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_compact(*r),
            R"([{"quant":"aiengine","sizeMb":9,"installed":false,"path":null,"active":false},)"
            R"({"quant":"translate","sizeMb":2375,"installed":false,"path":null,"active":false},)"
            R"({"quant":"assistant","sizeMb":2963,"installed":false,"path":null,"active":false}])");

  // The unpacked engine: installed, its path names the removed pack file.
  write_file(env.cfg / "llm/bin/libllama.so.0", "x");
  write_file(env.cfg / "llm/gemma-4-E2B-it-Q4_K_M.gguf", "x");
  r = env.call("ai_models");
  EXPECT_EQ((*r)[0]["installed"], true);
  EXPECT_EQ((*r)[0]["path"], (env.cfg / "llm/llama-v0.9.0-bin-linux-x64.zip").string());
  EXPECT_EQ((*r)[1]["installed"], false);
  EXPECT_EQ((*r)[2]["installed"], true);

  // "LLM_DIR" set to anything counts as an installed engine.
  fs::remove_all(env.cfg / "llm/bin");
  setenv("LLM_DIR", "/nowhere", 1);
  r = env.call("ai_models");
  unsetenv("LLM_DIR");
  EXPECT_EQ((*r)[0]["installed"], true);
}

TEST(Catalogs, UnresolvableFolderRejects) {
  testing_support::TempDir tmp;
  NoHome app(tmp.path());
  EXPECT_EQ(models::ai_models(app).error(), "no data directory");
  AppState state;
  EXPECT_EQ(models::list_models(app, state).error(), "could not resolve the home folder");
}

TEST(ActiveModel, SwitchStoresReloadsAndReports) {
  Env env;
  env.state->current_settings.lang = "de";
  write_file(env.cfg / "settings.json", R"({"device": "file mic"})");
  write_file(env.cfg / "models/ggml-tiny.bin", "x");
  auto r = env.call("set_active_model", json{{"quant", "tiny"}});
  ASSERT_TRUE(r) << r.error();
  std::string tiny = (env.cfg / "models/ggml-tiny.bin").string();

  // The file's own record with modelPath changed; only modelPath changes in memory.
  auto on_disk = settings::load(env.app);
  EXPECT_EQ(on_disk.device, "file mic");
  EXPECT_EQ(on_disk.modelPath, tiny);
  auto mem = env.state->settings_copy();
  EXPECT_EQ(mem.lang, "de");
  EXPECT_FALSE(mem.device);
  EXPECT_EQ(mem.modelPath, tiny);

  auto reload = env.next_reload();
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->model, tiny);
  auto info = env.call("engine_info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["model"], tiny);
  EXPECT_EQ((*info)["dll"], models::display(reload->engine_library));
  EXPECT_EQ(info->begin().key(), "dll");
}

TEST(ActiveModel, Refusals) {
  Env env;
  EXPECT_EQ(env.call("set_active_model", json{{"quant", "TINY"}}).error(),
            "unknown quantization: TINY");
  EXPECT_EQ(env.call("set_active_model", json{{"quant", "tiny"}}).error(),
            "that model is not downloaded yet");
  EXPECT_EQ(env.call("set_active_model", json::object()).error(),
            "invalid args `quant` for command `set_active_model`: command set_active_model "
            "missing required key quant");

  write_file(env.cfg / "models/ggml-tiny.bin", "x");
  {
    std::lock_guard lk(env.state->active_capture_mu);
    env.state->active_capture.emplace();
  }
  EXPECT_EQ(env.call("set_active_model", json{{"quant", "tiny"}}).error(),
            "stop listening before switching models");
  EXPECT_FALSE(fs::exists(env.cfg / "settings.json"));
  {
    std::lock_guard lk(env.state->active_capture_mu);
    env.state->active_capture.reset();
  }

  // An ended worker: the switch is stored but the command says the worker is gone.
  env.worker_rx.close();
  EXPECT_EQ(env.call("set_active_model", json{{"quant", "tiny"}}).error(),
            "inference worker is not running");
  EXPECT_EQ(settings::load(env.app).modelPath, (env.cfg / "models/ggml-tiny.bin").string());
}

TEST(ActiveModel, StateNotManagedBeforeSetup) {
  Env env(/*register_state=*/false);
  EXPECT_TRUE(env.call("engine_info")
                  .error()
                  .starts_with("state not managed for field `state` on command `engine_info`"));
  EXPECT_TRUE(env.call("storage_info"));
}
