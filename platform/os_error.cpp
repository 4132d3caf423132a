#include "platform/os_error.hpp"

#include <fmt/format.h>

namespace platform {

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

std::string os_error(const std::error_code& ec) { return ec.message(); }

std::string os_error_numbered(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

}  // namespace platform
