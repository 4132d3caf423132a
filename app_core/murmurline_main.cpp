// murmurline: the application. Until the desktop shell exists it runs the back end headless,
// over JSON lines on standard input and output (see murmurline-headless).
#include <csignal>
#include <cstdlib>

#include "app_core/headless.hpp"
#include "app_core/whisper.hpp"
#include "platform/panic.hpp"

int main(int argc, char** argv) {
  whisper::use_passive_openmp_wait(argv);
  // Set before any thread starts: changing the environment later races with getenv elsewhere.
  setenv("GGML_METAL_NO_RESIDENCY", "1", 1);
  std::signal(SIGPIPE, SIG_IGN);
  rt::install_terminate_handler();
  headless::run(argc, argv);
}
