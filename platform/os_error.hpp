// The operating system's texts for error numbers, in the two forms the application shows: the
// plain text ("No such file or directory") and the text followed by its number ("No such file or
// directory (os error 2)"). Each caller keeps the form its messages have always had. Pure
// functions, any thread.
#pragma once

#include <string>
#include <system_error>

namespace platform {

// "No such file or directory".
std::string os_error(int err);
std::string os_error(const std::error_code& ec);

// "No such file or directory (os error 2)".
std::string os_error_numbered(int err);

}  // namespace platform
