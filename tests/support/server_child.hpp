// For a child just forked to run a test's server (Xvfb, a session bus, …): the child ends with
// the test process however that ends (a sanitizer's report ends it without destructors), and its
// output goes nowhere, so a server left over never holds the test runner's output pipe (the
// runner would wait for its time-out). Runs between fork and exec: async-signal-safe calls only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testing_support {

// `parent` is the test process's pid, taken before the fork.
inline void detach_server_child(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);  // the test process is already gone
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
}

}  // namespace testing_support
