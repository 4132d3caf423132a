// Opening a web address in the user's default browser through the desktop's URI launcher (GIO
// picks the handler from the desktop's settings and starts it directly, never through a shell).
// Called on the main thread. Tests register a recording launcher as shared state on the
// application handle; the launcher lookup in the commands falls back to `system_uri_launcher`.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

class UriLauncher {
 public:
  virtual ~UriLauncher() = default;
  // Fails with the launcher's own description.
  virtual Status open(std::string_view uri) = 0;
};

std::shared_ptr<UriLauncher> system_uri_launcher();

// Records each address; `mu_` is a leaf lock.
class RecordingUriLauncher : public UriLauncher {
 public:
  Status open(std::string_view uri) override;
  std::vector<std::string> opened() const;
  void set_failure(std::string message);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::string failure_;
};

}  // namespace platform
