// The user's settings record and the "settings.json" file that holds it.
//
// `Settings` is a plain value copied whole; every field is optional and no default is ever
// stored (each reader applies its own). Reading and writing the file (and the credential store
// that keeps `llmApiKey`) happen on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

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

}  // namespace settings
