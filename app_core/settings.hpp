// The user's settings record and the "settings.json" file that holds it.
//
// `Settings` is a plain value copied whole; every field is optional and no default is ever
// stored (each reader applies its own). Reading and writing the file (and the credential store
// that keeps `llmApiKey`) happen on the calling thread; no lock guards the file (its writers are
// main-thread commands). The credential store is the `platform::SecretStore` registered as shared
// state on the application handle, else the desktop's Secret Service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/secret_store.hpp"

namespace settings {

struct Settings {
  std::optional<std::string> device;
  std::optional<std::string> lang;
  std::optional<std::string> modelPath;
  std::optional<std::string> hotkey;
  std::optional<std::string> hotkeyMode;
  std::optional<std::string> injection;
  std::optional<std::string> translateLang;
  std::optional<bool> translatePerSentence;
  std::optional<bool> subtitles;
  std::optional<bool> speakerLabels;
  std::optional<std::vector<std::string>> customWords;
  std::optional<bool> gpu;
  std::optional<bool> muteWhileListening;
  std::optional<std::string> llmBackend;
  std::optional<std::string> llmApiUrl;
  std::optional<std::string> llmApiKey;
  std::optional<std::string> llmApiModel;
  std::optional<bool> dictationIndicator;
  std::optional<bool> analytics;
  std::optional<bool> onboarded;
  std::optional<uint32_t> autoDeleteDays;

  bool operator==(const Settings&) const = default;
};

// The field names, in declaration order (the order of the file's keys and of every JSON form).
inline constexpr std::string_view kFieldNames[] = {"device",
                                                   "lang",
                                                   "modelPath",
                                                   "hotkey",
                                                   "hotkeyMode",
                                                   "injection",
                                                   "translateLang",
                                                   "translatePerSentence",
                                                   "subtitles",
                                                   "speakerLabels",
                                                   "customWords",
                                                   "gpu",
                                                   "muteWhileListening",
                                                   "llmBackend",
                                                   "llmApiUrl",
                                                   "llmApiKey",
                                                   "llmApiModel",
                                                   "dictationIndicator",
                                                   "analytics",
                                                   "onboarded",
                                                   "autoDeleteDays"};

// The credential store's account under which `llmApiKey` is kept.
inline constexpr std::string_view kApiKeyAccount = "llmApiKey";

// <application folder>/settings.json; none when the folder cannot be resolved. Creates nothing.
std::optional<std::filesystem::path> file(const platform::AppHandle& app);
// The stored record; any failure gives the default record (all unset), silently.
Settings load(const platform::AppHandle& app);
// Writes the whole record (the API key into the credential store, null in the file).
Status save(const platform::AppHandle& app, const Settings& s);
// Removes the credential store's item of `llmApiKey` (errors ignored by the caller if it likes).
Status forget_api_key(const platform::AppHandle& app);

// The file's text for a record: pretty JSON, two spaces, no final line feed. `llmApiKey` is
// written as it is held in `s` (save clears it first).
std::string render(const Settings& s);
// The record a file's text holds, or none when the text breaks any reading rule.
std::optional<Settings> parse(std::string_view text);
// Every key in declaration order, null where unset ("get_settings", "set_settings").
ojson to_json(const Settings& s);
// Reads a JSON object with the file's key and value rules; the error is the reader's
// description of the first value of the wrong type.
Result<Settings> from_json(const json& object);

// The hot key that is registered for a record: `hotkey` as stored unless it is unset or blank.
std::string effective_hotkey(const Settings& s);

// The credential store the settings code uses for this application handle.
std::shared_ptr<platform::SecretStore> secret_store(const platform::AppHandle& app);

}  // namespace settings
