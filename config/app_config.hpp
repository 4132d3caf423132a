// Identity of the application: version, product id, bundle identifier. Constants only; every
// thread may read them. The addresses a packager chooses live in the generated build_settings.hpp.
#pragma once

#include <string_view>

#include "config/build_settings.hpp"

namespace config {

inline constexpr std::string_view kVersion = "0.10.0";
inline constexpr std::string_view kProductId = "murmurline";
inline constexpr std::string_view kIdentifier = "com.brookvale.stt";
inline constexpr std::string_view kProductName = "Murmurline";
// The value the update check and telemetry send as the platform / operating system.
inline constexpr std::string_view kPlatform = "linux";

#ifdef MURMURLINE_DEV_ROOT
// Developer builds only: the source tree, from which engines and models may be loaded.
inline constexpr const char* kDevRoot = MURMURLINE_DEV_ROOT;
#else
inline constexpr const char* kDevRoot = nullptr;
#endif

}  // namespace config
