// The API server's base address, shared by the update check, the usage-event upload and the
// crash upload. Pure function of the environment and the build settings; any thread.
#pragma once

#include <string>

namespace telemetry {

// "BROOKVALE_API_BASE" exactly as set (no trimming, no slash handling) when it is set and valid
// UTF-8, else the address the build was configured with. Reads the environment on every call so
// a change made while the program runs is seen by the next request.
std::string api_base();

}  // namespace telemetry
