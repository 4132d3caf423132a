// murmurline-headless: the back end over JSON lines on standard input and output.
#include <csignal>
#include <cstdlib>

#include "app_core/headless.hpp"
#include "app_core/whisper.hpp"
#include "platform/panic.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: changing the environment later races with getenv elsewhere.
  whisper::set_process_environment();
  // A reader that went away must not kill the back end mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  rt::install_terminate_handler();
  headless::run(argc, argv);
}
