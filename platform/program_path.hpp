// The program's own executable file, as it was when the process started.
//
// A package upgrade replaces the file while the program runs: "/proc/self/exe" then reads
// "<path> (deleted)", a name that no longer leads anywhere. The path is resolved once at the very
// start of `main`, before any thread exists, and read from any thread afterwards (a
// `std::call_once` guards it). Whoever starts the program again, or registers it to start at
// login, asks here and gets either a file that exists or a plain refusal.
#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace platform {

// Resolves and keeps the executable's path. Call first thing in `main`.
void remember_program_path();
// The kept path (resolved now when `remember_program_path` was never called) when an executable
// file is still there; else a refusal that says why.
Result<std::filesystem::path> program_path();
// The check `program_path` makes on a resolved path.
Result<std::filesystem::path> usable_program_path(Result<std::filesystem::path> resolved);

}  // namespace platform
