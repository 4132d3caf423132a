#include "telemetry/api_base.hpp"

#include <cstdlib>

#include "config/app_config.hpp"
#include "platform/utf8.hpp"

namespace telemetry {

std::string api_base() {
  if (const char* v = std::getenv("BROOKVALE_API_BASE"); v && utf8::valid(v)) return v;
  return config::build::kApiBase;
}

}  // namespace telemetry
