// The settings file: reading rules, the writer's exact text, whole-file writes, the credential
// store for the API key, and the settings commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app_core/models.hpp"
#include "app_core/settings.hpp"
#include "telemetry/telemetry.hpp"
#include "tests/app_core/models_fixture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

using models_test::Env;
using settings::Settings;
using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;

namespace {

Settings with(auto&& fill) {
  Settings s;
  fill(s);
  return s;
}

struct ReadCase {
  const char* name;
  std::string text;
  Settings expected;
};

}  // namespace

TEST(SettingsFile, ReadingRules) {
  const ReadCase cases[] = {
      {"empty file", "", {}},
      {"white space only", " \t\r\n ", {}},
      {"a JSON string", "\"gpu\"", {}},
      {"a JSON number", "42", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"gpu\": false}", {}},
      {"text after the object", "{\"gpu\": false} x", {}},
      {"invalid UTF-8", "{\"device\": \"\xC3\x28\"}", {}},
      {"plain fields", "{\"gpu\": false, \"lang\": \"en-US\", \"autoDeleteDays\": 30}",
       with([](Settings& s) {
         s.gpu = false;
         s.lang = "en-US";
         s.autoDeleteDays = 30;
       })},
      {"white space around the object", "\n {\"onboarded\": true} \r\n\t",
       with([](Settings& s) { s.onboarded = true; })},
      {"unknown key with nested value",
       R"({"x": {"y": [1, {"z": null}]}, "hotkey": "Ctrl+A", "x": 1})",
       with([](Settings& s) { s.hotkey = "Ctrl+A"; })},
      {"keys match case exactly", R"({"GPU": false, "Gpu": true})", {}},
      {"null leaves a field unset", R"({"gpu": null, "device": null, "customWords": null})", {}},
      {"a field given twice", R"({"gpu": true, "lang": "de", "gpu": true})", {}},
      {"wrong type", R"({"lang": "de", "gpu": "yes"})", {}},
      {"days as a float", R"({"autoDeleteDays": 30.0})", {}},
      {"days with an exponent", R"({"autoDeleteDays": 3e1})", {}},
      {"negative days", R"({"autoDeleteDays": -1})", {}},
      {"days above u32", R"({"autoDeleteDays": 4294967296})", {}},
      {"largest days", R"({"autoDeleteDays": 4294967295})",
       with([](Settings& s) { s.autoDeleteDays = 4294967295u; })},
      {"word list with a null", R"({"customWords": ["a", null]})", {}},
      {"word list with a number", R"({"customWords": ["a", 1]})", {}},
      {"empty word list", R"({"customWords": []})",
       with([](Settings& s) { s.customWords = std::vector<std::string>{}; })},
      {"clear-text key of an older file", R"({"llmApiKey": "sk-1"})",
       with([](Settings& s) { s.llmApiKey = "sk-1"; })},
  };
  for (const auto& c : cases) {
    Env env;
    write_file(env.cfg / "settings.json", c.text);
    EXPECT_EQ(settings::load(env.app), c.expected) << c.name;
  }
  Env none;
  EXPECT_EQ(settings::load(none.app), Settings{}) << "missing file";
}

TEST(SettingsFile, WriterGoldenText) {
  const std::string all_unset =
      "{\n"
      "  \"device\": null,\n"
      "  \"lang\": null,\n"
      "  \"modelPath\": null,\n"
      "  \"hotkey\": null,\n"
      "  \"hotkeyMode\": null,\n"
      "  \"injection\": null,\n"
      "  \"translateLang\": null,\n"
      "  \"translatePerSentence\": null,\n"
      "  \"subtitles\": null,\n"
      "  \"speakerLabels\": null,\n"
      "  \"customWords\": null,\n"
      "  \"gpu\": null,\n"
      "  \"muteWhileListening\": null,\n"
      "  \"llmBackend\": null,\n"
      "  \"llmApiUrl\": null,\n"
      "  \"llmApiKey\": null,\n"
      "  \"llmApiModel\": null,\n"
      "  \"dictationIndicator\": null,\n"
      "  \"analytics\": null,\n"
      "  \"onboarded\": null,\n"
      "  \"autoDeleteDays\": null\n"
      "}";
  EXPECT_EQ(settings::render(Settings{}), all_unset);

  Settings s;
  s.device = "Mic \"A\"\twith tab";
  s.lang = "fr";
  s.customWords = std::vector<std::string>{"Zoë", "ctl\x01\x1f"};
  s.gpu = false;
  s.autoDeleteDays = 7;
  const std::string filled =
      "{\n"
      "  \"device\": \"Mic \\\"A\\\"\\twith tab\",\n"
      "  \"lang\": \"fr\",\n"
      "  \"modelPath\": null,\n"
      "  \"hotkey\": null,\n"
      "  \"hotkeyMode\": null,\n"
      "  \"injection\": null,\n"
      "  \"translateLang\": null,\n"
      "  \"translatePerSentence\": null,\n"
      "  \"subtitles\": null,\n"
      "  \"speakerLabels\": null,\n"
      "  \"customWords\": [\n"
      "    \"Zoë\",\n"
      "    \"ctl\\u0001\\u001f\"\n"
      "  ],\n"
      "  \"gpu\": false,\n"
      "  \"muteWhileListening\": null,\n"
      "  \"llmBackend\": null,\n"
      "  \"llmApiUrl\": null,\n"
      "  \"llmApiKey\": null,\n"
      "  \"llmApiModel\": null,\n"
      "  \"dictationIndicator\": null,\n"
      "  \"analytics\": null,\n"
      "  \"onboarded\": null,\n"
      "  \"autoDeleteDays\": 7\n"
      "}";
  EXPECT_EQ(settings::render(s), filled);

  Settings empty_words;
  empty_words.customWords = std::vector<std::string>{};
  EXPECT_NE(settings::render(empty_words).find("  \"customWords\": [],\n"), std::string::npos);
}

TEST(SettingsFile, SaveCreatesTheFolderWritesWholeAndReadsBack) {
  Env env;
  ASSERT_FALSE(fs::exists(env.cfg));
  Settings s;
  s.device = "tab\there \"quoted\" é";
  s.customWords = std::vector<std::string>{};
  s.autoDeleteDays = 0;
  ASSERT_TRUE(settings::save(env.app, s));
  EXPECT_EQ(read_file(env.cfg / "settings.json"), settings::render(s));
  EXPECT_EQ(settings::load(env.app), s);
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(env.cfg)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(SettingsFile, FailedWriteReportsTheSystemTextAndLeavesNoTemporaryFile) {
  Env env;
  fs::create_directories(env.cfg / "settings.json" / "blocker");
  auto st = settings::save(env.app, Settings{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Is a directory");
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(env.cfg)) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(settings::load(env.app), Settings{});
}

TEST(SettingsFile, UnresolvableFolder) {
  struct NoHome : models_test::App {
    using App::App;
    Result<fs::path> config_dir() const override {
      return fail("could not resolve the home folder");
    }
  };
  testing_support::TempDir tmp;
  NoHome app(tmp.path());
  EXPECT_FALSE(settings::file(app).has_value());
  EXPECT_EQ(settings::load(app), Settings{});
  auto st = settings::save(app, Settings{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "cannot resolve the app config directory");
}

TEST(SettingsCredential, KeyLivesInTheStoreNeverInTheFile) {
  Env env;
  Settings s;
  s.llmApiKey = "sk-secret";
  s.llmApiUrl = "https://llm.example";
  ASSERT_TRUE(settings::save(env.app, s));
  std::string text = read_file(env.cfg / "settings.json");
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_NE(text.find("\"llmApiKey\": null"), std::string::npos);
  EXPECT_EQ(env.secrets->items().at("llmApiKey"), "sk-secret");
  EXPECT_EQ(settings::load(env.app), s);

  // Unsetting the field removes the item.
  s.llmApiKey.reset();
  ASSERT_TRUE(settings::save(env.app, s));
  EXPECT_TRUE(env.secrets->items().empty());
  EXPECT_FALSE(settings::load(env.app).llmApiKey.has_value());
}

TEST(SettingsCredential, ClearTextKeyOfAnOlderFileMovesToTheStore) {
  Env env;
  write_file(env.cfg / "settings.json", R"({"llmApiKey": "sk-old", "gpu": false})");
  Settings s = settings::load(env.app);
  ASSERT_EQ(s.llmApiKey, "sk-old");
  ASSERT_TRUE(settings::save(env.app, s));
  EXPECT_EQ(read_file(env.cfg / "settings.json").find("sk-old"), std::string::npos);
  EXPECT_EQ(env.secrets->items().at("llmApiKey"), "sk-old");
  EXPECT_EQ(settings::load(env.app).llmApiKey, "sk-old");
}

TEST(SettingsCredential, NoStoreRunning) {
  using Kind = platform::SecretError::Kind;
  Env env;
  Settings old;
  old.lang = "de";
  ASSERT_TRUE(settings::save(env.app, old));
  env.secrets->set_failure(platform::SecretError{Kind::Unavailable, "no session bus"});

  // A key that must be stored: the save fails; the other fields are written, the key is not.
  Settings with_key = old;
  with_key.lang = "it";
  with_key.llmApiKey = "sk-1";
  auto st = settings::save(env.app, with_key);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("no credential store (Secret Service) is running"), std::string::npos);
  Settings written = with_key;
  written.llmApiKey.reset();
  EXPECT_EQ(read_file(env.cfg / "settings.json"), settings::render(written));

  // Without a key nothing needs the store: the save works and load reads the field as unset.
  Settings plain;
  plain.lang = "fr";
  ASSERT_TRUE(settings::save(env.app, plain));
  EXPECT_EQ(settings::load(env.app), plain);
}

TEST(SettingsCredential, RefusedRemovalDoesNotBlockTheSave) {
  using Kind = platform::SecretError::Kind;
  Env env;
  Settings s;
  s.llmApiKey = "sk-kept";
  ASSERT_TRUE(settings::save(env.app, s));

  // A locked collection refuses the removal: the save still succeeds, with one line on
  // standard error that names the failure and never the key.
  env.secrets->set_failure(platform::SecretError{Kind::Failed, "collection is locked"});
  Settings plain;
  plain.lang = "fr";
  ::testing::internal::CaptureStderr();
  auto st = settings::save(env.app, plain);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_file(env.cfg / "settings.json"), settings::render(plain));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("collection is locked"), std::string::npos) << err;
  EXPECT_EQ(err.find("sk-kept"), std::string::npos) << err;

  // The commands that save the file go through as well.
  auto r = env.call("set_settings", json{{"settings", {{"lang", "de"}}}});
  EXPECT_TRUE(r) << r.error();

  // A failed file write comes first and leaves the store as it was.
  env.secrets->set_failure(std::nullopt);
  fs::remove(env.cfg / "settings.json");
  fs::create_directories(env.cfg / "settings.json" / "blocker");
  Settings with_key;
  with_key.llmApiKey = "sk-new";
  ASSERT_FALSE(settings::save(env.app, with_key));
  EXPECT_EQ(env.secrets->items().at("llmApiKey"), "sk-kept");
}

TEST(SettingsCredential, SystemStoreWithoutSecretServiceIsUnavailable) {
  // No session bus to reach: the libsecret store reports that no service runs.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/murmurline-test-bus", 1);
  unsetenv("DISPLAY");
  auto store = platform::system_secret_store();
  auto r = store->lookup("llmApiKey");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::SecretError::Kind::Unavailable);
  auto w = store->store("llmApiKey", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, platform::SecretError::Kind::Unavailable);
}

namespace {

// A child process ended and reaped with the test.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool on_path(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(SettingsCredential, RealSecretServiceRoundTrip) {
  if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are needed";
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "home");
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);

  // A private session bus: its address comes back on a pipe. It starts no service on demand:
  // the standard session configuration would start a second keyring daemon, with this
  // process's own HOME, for a request made before ours has claimed its name, and that one
  // would win the name.
  const fs::path bus_config = tmp / "bus.conf";
  write_file(bus_config,
             R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  const std::string config_arg = "--config-file=" + bus_config.string();
  int addr_pipe[2];
  ASSERT_EQ(pipe(addr_pipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Close the reading end first: it may be fd 3 itself.
  posix_spawn_file_actions_addclose(&fa, addr_pipe[0]);
  posix_spawn_file_actions_adddup2(&fa, addr_pipe[1], 3);
  const char* bus_argv[] = {"dbus-daemon", config_arg.c_str(),  "--nofork",
                            "--nopidfile", "--print-address=3", nullptr};
  Child bus;
  ASSERT_EQ(posix_spawnp(&bus.pid, "dbus-daemon", &fa, nullptr, const_cast<char* const*>(bus_argv),
                         environ),
            0);
  posix_spawn_file_actions_destroy(&fa);
  close(addr_pipe[1]);
  std::string address;
  char c;
  while (read(addr_pipe[0], &c, 1) == 1 && c != '\n') address += c;
  close(addr_pipe[0]);
  ASSERT_FALSE(address.empty());

  // A keyring on it, unlocked with a password given on its standard input.
  std::vector<std::string> env_text = {"HOME=" + (tmp / "home").string(),
                                       "XDG_RUNTIME_DIR=" + (tmp / "run").string(),
                                       "DBUS_SESSION_BUS_ADDRESS=" + address, "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  int in_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  const char* keyring_argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                "--components=secrets", nullptr};
  Child keyring;
  ASSERT_EQ(posix_spawnp(&keyring.pid, "gnome-keyring-daemon", &fa, nullptr,
                         const_cast<char* const*>(keyring_argv), env.data()),
            0);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  ASSERT_EQ(write(in_pipe[1], "test-password", 13), 13);
  close(in_pipe[1]);

  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // The daemon answers on the bus before it has made its unlocked login keyring; a request
  // before that asks for a prompt that cannot be shown here.
  const fs::path login = tmp / "home/.local/share/keyrings/login.keyring";
  ASSERT_TRUE(testing_support::poll_until([&] { return fs::exists(login); }))
      << "the keyring did not come up";
  auto store = platform::system_secret_store();
  const bool up =
      testing_support::poll_until([&] { return store->store("readiness-probe", "x").has_value(); });
  ASSERT_TRUE(store->remove("readiness-probe"));
  ASSERT_TRUE(up) << "the keyring did not come up";

  // No store registered on this handle: the settings code uses the Secret Service.
  models_test::App app(tmp / "config");
  Settings s;
  s.llmApiKey = "sk-real";
  s.lang = "en";
  auto saved = settings::save(app, s);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(tmp / "config/settings.json").find("sk-real"), std::string::npos);
  EXPECT_EQ(store->lookup("llmApiKey").value(), std::optional<std::string>("sk-real"));
  EXPECT_EQ(settings::load(app), s);
  s.llmApiKey.reset();
  ASSERT_TRUE(settings::save(app, s));
  EXPECT_EQ(store->lookup("llmApiKey").value(), std::nullopt);
  EXPECT_EQ(settings::load(app), s);
}

TEST(SettingsCommands, GetSettingsReadsTheFileWithEveryKey) {
  Env env(/*register_state=*/false);
  auto r = env.call("get_settings");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 21u);
  size_t i = 0;
  for (auto& [key, value] : r->items()) {
    EXPECT_EQ(key, settings::kFieldNames[i++]);
    EXPECT_TRUE(value.is_null());
  }
  write_file(env.cfg / "settings.json", R"({"customWords": ["a", "b"], "gpu": false})");
  r = env.call("get_settings");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump_compact((*r)["customWords"]), R"(["a","b"])");
  EXPECT_EQ((*r)["gpu"], false);
}

TEST(SettingsCommands, SetSettingsReplacesTheRecordWhole) {
  Env env;
  env.state->current_settings.lang = "de";
  env.state->current_settings.device = "mic";
  auto r = env.call("set_settings", json{{"settings", {{"gpu", true}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  Settings expected;
  expected.gpu = true;
  EXPECT_EQ(env.state->settings_copy(), expected);
  EXPECT_EQ(settings::load(env.app), expected);
  // Unset to true keeps the effective choice: no reload, no unload, no hot key.
  EXPECT_FALSE(env.next_reload());
  EXPECT_FALSE(env.llm_unload_sent());
  EXPECT_TRUE(env.app.shell_calls().empty());
}

TEST(SettingsCommands, AnalyticsFirstThenUsageEventsOfFeaturesTurnedOn) {
  // Each step: the argument, then what reaches telemetry, in order ("+x" on, "-x" off).
  struct Step {
    json settings;
    std::vector<std::string> messages;
  } steps[] = {
      {json::object(), {"+"}},
      {{{"translateLang", ""}, {"speakerLabels", false}}, {"+", "translation_on"}},
      {{{"translateLang", "de"}, {"speakerLabels", true}}, {"+", "diarization_on"}},
      {{{"translateLang", "fr"}, {"speakerLabels", true}}, {"+"}},
      {{{"speakerLabels", true}, {"analytics", false}}, {"-"}},
      {{{"translateLang", "de"}, {"analytics", true}}, {"+", "translation_on"}},
      {{{"speakerLabels", true}, {"analytics", false}}, {"-", "diarization_on"}},
  };
  Env env;
  auto [tx, rx] = chan::channel<telemetry::Msg>();
  env.state->telemetry_handle = telemetry::Telemetry::on_channel(std::move(tx));
  for (auto& step : steps) {
    ASSERT_TRUE(env.call("set_settings", json{{"settings", step.settings}}));
    std::vector<std::string> got;
    while (auto m = rx.try_recv()) {
      if (auto* t = std::get_if<telemetry::msg::Track>(&*m)) got.push_back(t->event.e);
      if (auto* e = std::get_if<telemetry::msg::SetEnabled>(&*m)) got.push_back(e->on ? "+" : "-");
    }
    EXPECT_EQ(got, step.messages) << dump_compact(step.settings);
  }
  // A failed save: analytics is already switched, nothing else is tracked.
  fs::remove(env.cfg / "settings.json");
  fs::create_directories(env.cfg / "settings.json" / "blocker");
  ASSERT_FALSE(env.call("set_settings", json{{"settings", {{"translateLang", "it"}}}}));
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<telemetry::msg::SetEnabled>(*m));
  EXPECT_FALSE(rx.try_recv());
}

TEST(SettingsCommands, GpuChangeRecomputesAndReloads) {
  // A GPU engine in place: only a recomputation with `gpu` off passes it over.
  const char* stt_dll = std::getenv("STT_DLL");
  std::optional<std::string> saved_dll =
      stt_dll ? std::optional<std::string>(stt_dll) : std::nullopt;
  unsetenv("STT_DLL");
  Env env;
  const fs::path gpu_engine = env.cfg / "engine/cuda" / models::kEngineLibrary;
  write_file(gpu_engine, "gpu build");
  env.state->current_engine = {models::display(gpu_engine), "old.gguf"};
  auto r = env.call("set_settings", json{{"settings", {{"gpu", false}}}});
  if (saved_dll) setenv("STT_DLL", saved_dll->c_str(), 1);
  ASSERT_TRUE(r) << r.error();
  auto reload = env.next_reload();
  ASSERT_TRUE(reload);
  EXPECT_NE(reload->engine_library, gpu_engine);
  std::lock_guard lk(env.state->current_engine_mu);
  EXPECT_EQ(env.state->current_engine.dll, models::display(reload->engine_library));
  EXPECT_EQ(env.state->current_engine.model, models::display(reload->model));
  EXPECT_TRUE(env.llm_unload_sent());
}

TEST(SettingsCommands, GpuChangeWithAnEndedWorkerStillSucceeds) {
  Env env;
  env.worker_rx.close();
  auto r = env.call("set_settings", json{{"settings", {{"gpu", false}}}});
  ASSERT_TRUE(r) << r.error();
}

TEST(SettingsCommands, HotKeyIsRegisteredOnlyWhenTheEffectiveTextChanges) {
  Env env;
  ASSERT_TRUE(env.call("set_settings", json{{"settings", {{"hotkey", "Ctrl+Shift+Space"}}}}));
  EXPECT_TRUE(env.app.shell_calls().empty());
  ASSERT_TRUE(env.call("set_settings", json{{"settings", {{"hotkey", "Ctrl+Shift+Space "}}}}));
  EXPECT_EQ(env.app.shell_calls(),
            (std::vector<std::string>{"hotkeys_cleared:", "hotkey:Ctrl+Shift+Space "}));
  ASSERT_TRUE(env.call("set_settings", json{{"settings", {{"hotkey", "  "}}}}));
  EXPECT_EQ(env.app.shell_calls().back(), "hotkey:Ctrl+Shift+Space");
}

// A save refused for its hot key still takes every other step: the record it replaced is gone,
// so a change skipped now would look applied to every later save (Settings would show a GPU
// choice the engine never took, until a restart).
TEST(SettingsCommands, ARefusedHotKeyStillAppliesTheRestOfTheSave) {
  Env env;
  auto [tx, rx] = chan::channel<telemetry::Msg>();
  env.state->telemetry_handle = telemetry::Telemetry::on_channel(std::move(tx));
  const json save{{"settings", {{"hotkey", "Nope+"}, {"gpu", false}, {"translateLang", "de"}}}};
  const std::string refused = "invalid hotkey \"Nope+\": empty part in the key combination";
  const std::vector<std::string> tracked[] = {{"+", "translation_on"}, {"+"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "the first save" : "the same save again");
    auto r = env.call("set_settings", save);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refused);
    EXPECT_EQ(settings::load(env.app).hotkey, "Nope+");
    EXPECT_EQ(env.state->settings_copy().gpu, false);
    EXPECT_EQ(*env.call("get_hotkey_error"), ojson(refused));
    // The engine is reloaded and the language model unloaded once, by the save that changed it.
    auto reload = env.next_reload();
    EXPECT_EQ(reload.has_value(), i == 0);
    EXPECT_FALSE(env.next_reload());
    EXPECT_EQ(env.llm_unload_sent(), i == 0);
    std::vector<std::string> got;
    while (auto m = rx.try_recv()) {
      if (auto* t = std::get_if<telemetry::msg::Track>(&*m)) got.push_back(t->event.e);
      if (auto* e = std::get_if<telemetry::msg::SetEnabled>(&*m)) got.push_back(e->on ? "+" : "-");
    }
    EXPECT_EQ(got, tracked[i]);
  }
}

// A refused key leaves no hot key at all, so every later save tries the settings' key again:
// refused with its reason while it stays refused, and the reason is cleared only by a save that
// registers a key. "get_hotkey_error" tells the page the reason after each step.
TEST(SettingsCommands, RefusedHotKeyIsTriedAgainAtEverySave) {
  const std::string space_refused =
      "invalid hotkey \"Space\": \"Space\" types a character: add Ctrl, Alt or Super to it";
  struct Step {
    json settings;
    std::optional<std::string> service_error;  // the service refuses every combination
    std::string error;                         // empty: the save is taken
    std::vector<std::string> calls;            // the service calls of this save
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a refused key saved again is refused again",
       {{{{"hotkey", "Space"}}, {}, space_refused, {"hotkeys_cleared:"}},
        {{{"hotkey", "Space"}}, {}, space_refused, {"hotkeys_cleared:"}},
        {{{"hotkey", "Space"}, {"lang", "de"}}, {}, space_refused, {"hotkeys_cleared:"}}}},
      {"a key that registers clears the refusal",
       {{{{"hotkey", "Space"}}, {}, space_refused, {"hotkeys_cleared:"}},
        {{{"hotkey", "Alt+D"}}, {}, "", {"hotkeys_cleared:", "hotkey:Alt+D"}},
        {{{"hotkey", "Alt+D"}, {"lang", "de"}}, {}, "", {}}}},
      {"back to the default key after a refusal registers it",
       {{{{"hotkey", "Space"}}, {}, space_refused, {"hotkeys_cleared:"}},
        {json::object(), {}, "", {"hotkeys_cleared:", "hotkey:Ctrl+Shift+Space"}}}},
      {"a key the service refuses is tried again once it is free",
       {{{{"hotkey", "Alt+D"}},
         "BadAccess",
         "could not register \"Alt+D\": BadAccess",
         {"hotkeys_cleared:", "hotkey:Alt+D"}},
        {{{"hotkey", "Alt+D"}},
         "BadAccess",
         "could not register \"Alt+D\": BadAccess",
         {"hotkeys_cleared:", "hotkey:Alt+D"}},
        {{{"hotkey", "Alt+D"}, {"gpu", false}}, {}, "", {"hotkeys_cleared:", "hotkey:Alt+D"}}}},
  };
  for (const Case& c : cases) {
    Env env;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(fmt::format("{}, save {}", c.name, i + 1));
      env.app.clear();
      env.app.hotkey_error = step.service_error;
      auto r = env.call("set_settings", json{{"settings", step.settings}});
      EXPECT_EQ(r ? "" : r.error(), step.error);
      EXPECT_EQ(env.app.shell_calls(), step.calls);
      EXPECT_EQ(*env.call("get_hotkey_error"),
                step.error.empty() ? ojson(nullptr) : ojson(step.error));
      EXPECT_EQ(settings::load(env.app), *settings::from_json(step.settings));
    }
  }
}

TEST(SettingsCommands, SaveErrorKeepsTheInMemoryCopy) {
  Env env;
  env.state->current_settings.lang = "de";
  write_file(env.cfg, "a file where the folder should be");
  auto r = env.call("set_settings", json{{"settings", {{"analytics", false}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
  EXPECT_EQ(env.state->settings_copy().lang, "de");
}

TEST(SettingsCommands, ArgumentErrors) {
  Env env;
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(),
       "invalid args `settings` for command `set_settings`: command set_settings missing "
       "required key settings"},
      {json{{"settings", "x"}},
       "invalid args `settings` for command `set_settings`: invalid type: string \"x\", "
       "expected struct Settings"},
      {json{{"settings", {{"gpu", "yes"}}}},
       "invalid args `settings` for command `set_settings`: invalid type: string \"yes\", "
       "expected a boolean"},
      {json{{"settings", {{"autoDeleteDays", -1}}}},
       "invalid args `settings` for command `set_settings`: invalid value: integer `-1`, "
       "expected u32"},
      {json{{"settings", {{"customWords", {"a", nullptr}}}}},
       "invalid args `settings` for command `set_settings`: invalid type: null, expected a "
       "string"},
  };
  for (auto& c : cases) {
    auto r = env.call("set_settings", c.args);
    ASSERT_FALSE(r) << dump_compact(c.args);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(env.cfg / "settings.json"));
}

TEST(SettingsCommands, StateNotManagedBeforeSetup) {
  Env env(/*register_state=*/false);
  auto r = env.call("set_settings", json{{"settings", json::object()}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("state not managed for field `state` on command `set_settings`"));
}
