// The update check: the manifest from the API server compared with the running version, and
// opening the download page in the browser. Stateless; "check_updates" runs on the run time
// (several may run at once), "open_update_url" on the main thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace models {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Strict MAJOR.MINOR.PATCH (blanks around it ignored); none for any other form.
std::optional<Version> semver(std::string_view text);

struct UpdateManifest {
  std::optional<std::string> latest, url, notes, minSupported;
};

// The server's reply; the error is the reader's description.
Result<UpdateManifest> parse_manifest(std::string_view body);
// {"latest", "url", "notes", "updateAvailable", "updateRequired"} for a running version.
ojson update_info(const UpdateManifest& m, std::string_view running_version);

// The host named in the update check's error texts (the built-in API server's host).
std::string home_host();

// "check_updates".
Result<ojson> check_updates();
// "open_update_url": https addresses only, through the desktop's URI launcher.
Status open_update_url(const platform::AppHandle& app, std::string_view url);

}  // namespace models
