// The speech-engine library and model that the path rules chose, as display text.
#pragma once

#include <string>

#include "platform/json.hpp"

struct EngineInfo {
  std::string dll;
  std::string model;
};

inline ojson to_json(const EngineInfo& e) { return ojson{{"dll", e.dll}, {"model", e.model}}; }
