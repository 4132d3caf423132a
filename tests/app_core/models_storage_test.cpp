// Model deletion and storage sizes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "app_core/models.hpp"
#include "app_core/models_download.hpp"
#include "tests/app_core/models_fixture.hpp"

using models_test::Env;
namespace fs = std::filesystem;
using testing_support::write_file;

TEST(DirSize, LinksAndCycles) {
  testing_support::TempDir tmp;
  fs::path d = tmp / "models";
  write_file(d / "a.bin", std::string(100, 'a'));
  write_file(d / "sub/b.bin", std::string(20, 'b'));
  write_file(tmp / "outside/big.bin", std::string(5000, 'x'));
  write_file(tmp / "outside/folder/c.bin", std::string(7, 'c'));
  EXPECT_EQ(models::dir_size(d), 120u);

  // A link to a file counts its own length; a link to a folder counts the folder's contents.
  fs::create_symlink(tmp / "outside/big.bin", d / "link-to-file");
  uint64_t link_len = fs::read_symlink(d / "link-to-file").native().size();
  EXPECT_EQ(models::dir_size(d), 120u + link_len);
  fs::create_symlink(tmp / "outside/folder", d / "link-to-folder");
  EXPECT_EQ(models::dir_size(d), 127u + link_len);

  // A link back up the tree ends the walk (it counts nothing).
  fs::create_symlink(d, d / "sub/up");
  EXPECT_EQ(models::dir_size(d), 127u + link_len);
  // A dangling link counts its own length.
  fs::create_symlink(tmp / "gone", d / "dangling");
  uint64_t dangling_len = (tmp / "gone").native().size();
  EXPECT_EQ(models::dir_size(d), 127u + link_len + dangling_len);

  EXPECT_EQ(models::dir_size(tmp / "missing"), 0u);
  EXPECT_EQ(models::dir_size(d / "a.bin"), 0u);
}

TEST(StorageInfo, ModelsAndLibrary) {
  Env env(/*register_state=*/false);
  auto r = env.call("storage_info");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_compact(*r), R"({"modelsBytes":0,"libraryBytes":0})");

  write_file(env.cfg / "models/ggml-tiny.bin", std::string(10, 'x'));
  write_file(env.cfg / "llm/gemma-4-E2B-it-Q4_K_M.gguf.part", std::string(5, 'x'));
  write_file(env.cfg / "llm/bin/libllama.so", std::string(3, 'x'));
  write_file(env.cfg / "library.db", std::string(40, 'x'));
  write_file(env.cfg / "library.db-wal", std::string(2, 'x'));
  write_file(env.cfg / "settings.json", std::string(1000, 'x'));
  write_file(env.cfg / "engine/cuda/libparakeet.so", std::string(1000, 'x'));
  r = env.call("storage_info");
  EXPECT_EQ(dump_compact(*r), R"({"modelsBytes":18,"libraryBytes":42})");
}

TEST(DeleteModels, RemovesEverythingAndReloads) {
  Env env;
  write_file(env.cfg / "models/ggml-tiny.bin", "x");
  write_file(env.cfg / "models/x.part", "x");
  write_file(env.cfg / "llm/gemma-4-E2B-it-Q4_K_M.gguf", "x");
  write_file(env.cfg / "llm/translategemma-4b-it-Q4_K_M.gguf.part", "partial");
  write_file(env.cfg / "llm/bin/libllama.so", "x");
  std::string tiny = (env.cfg / "models/ggml-tiny.bin").string();
  write_file(env.cfg / "settings.json",
             fmt::format(R"({{"modelPath": "{}", "lang": "de"}})", tiny));
  env.state->current_settings.modelPath = tiny;
  env.state->current_settings.device = "mic";

  auto r = env.call("delete_models");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(env.cfg / "models"));
  EXPECT_FALSE(fs::exists(env.cfg / "llm/gemma-4-E2B-it-Q4_K_M.gguf"));
  EXPECT_TRUE(fs::exists(env.cfg / "llm/translategemma-4b-it-Q4_K_M.gguf.part"));
  EXPECT_TRUE(fs::exists(env.cfg / "llm/bin/libllama.so"));
  auto on_disk = settings::load(env.app);
  EXPECT_FALSE(on_disk.modelPath);
  EXPECT_EQ(on_disk.lang, "de");
  auto mem = env.state->settings_copy();
  EXPECT_FALSE(mem.modelPath);
  EXPECT_EQ(mem.device, "mic");
  EXPECT_TRUE(env.llm_unload_sent());
  auto reload = env.next_reload();
  ASSERT_TRUE(reload);
  std::lock_guard lk(env.state->current_engine_mu);
  EXPECT_EQ(env.state->current_engine.model, models::display(reload->model));
  EXPECT_NE(env.state->current_engine.model, tiny);
}

TEST(DeleteModels, NothingThereAndAnEndedWorker) {
  Env env;
  env.worker_rx.close();
  env.state->llm_handle.tx.reset();
  auto r = env.call("delete_models");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(env.cfg / "settings.json"));
}

TEST(DeleteModels, RefusedWhileBusy) {
  Env env;
  write_file(env.cfg / "models/ggml-tiny.bin", "x");
  {
    std::lock_guard lk(env.state->active_capture_mu);
    env.state->active_capture.emplace();
  }
  EXPECT_EQ(env.call("delete_models").error(), "stop listening first");
  {
    std::lock_guard lk(env.state->active_capture_mu);
    env.state->active_capture.reset();
  }
  {
    std::lock_guard lk(env.state->download_cancel_mu);
    env.state->download_cancel = std::make_shared<std::atomic<bool>>(false);
  }
  EXPECT_EQ(env.call("delete_models").error(),
            "wait for the running download to finish (or cancel it) first");
  EXPECT_TRUE(fs::exists(env.cfg / "models/ggml-tiny.bin"));
}

TEST(DeleteAiModels, WorkerFlagClearsLateOrNever) {
  Env env;
  write_file(env.cfg / "llm/translategemma-4b-it-Q4_K_M.gguf", "x");
  auto running = env.state->llm_handle.running;

  // Never clears: the wait gives up and nothing is removed.
  running->store(true);
  auto st = models::delete_ai_models(env.app, *env.state, std::chrono::milliseconds(120));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "the AI model is still busy; try again in a moment");
  EXPECT_TRUE(fs::exists(env.cfg / "llm/translategemma-4b-it-Q4_K_M.gguf"));
  EXPECT_TRUE(env.llm_unload_sent());

  // Clears once the worker has let go (here: when it receives the unload).
  std::thread worker([&] {
    (void)env.llm_rx.recv();
    running->store(false);
  });
  st = models::delete_ai_models(env.app, *env.state, std::chrono::seconds(30));
  worker.join();
  ASSERT_TRUE(st) << st.error();
  EXPECT_FALSE(fs::exists(env.cfg / "llm/translategemma-4b-it-Q4_K_M.gguf"));
}

TEST(DeleteAiModels, RemovalFailureNamesTheFile) {
  Env env;
  // A non-empty folder under the model's name cannot be unlinked.
  write_file(env.cfg / "llm/translategemma-4b-it-Q4_K_M.gguf/inner", "x");
  write_file(env.cfg / "llm/gemma-4-E2B-it-Q4_K_M.gguf", "x");
  auto st = models::delete_ai_models(env.app, *env.state);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "could not delete translategemma-4b-it-Q4_K_M.gguf: Is a directory");
  EXPECT_TRUE(fs::exists(env.cfg / "llm/gemma-4-E2B-it-Q4_K_M.gguf"));
}
