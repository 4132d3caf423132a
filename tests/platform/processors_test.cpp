#include "platform/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(Processors, QuotaIsWholeProcessorsOfTime) {
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"max 100000\n", std::nullopt},  // no limit
      {"200000 100000\n", 2u},
      {"150000 100000", 1u},   // one and a half: a second thread would wait for its turn
      {"50000 100000\n", 1u},  // never below one
      {"400000 50000\n", 8u},
      {"", std::nullopt},
      {"100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"lots 100000", std::nullopt},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(platform::quota_processors(text), expected) << text;
}

TEST(Processors, TheTightestQuotaOnTheWayToTheRootCounts) {
  TempDir root;
  fs::create_directories(root / "box" / "app");
  write_file(root / "box" / "cpu.max", "300000 100000\n");
  write_file(root / "box" / "app" / "cpu.max", "max 100000\n");
  const std::string ours = "12:cpu,cpuacct:/elsewhere\n0::/box/app\n";
  EXPECT_EQ(platform::cgroup_quota(ours, root.path()), 3u);
  write_file(root / "box" / "app" / "cpu.max", "200000 100000\n");
  EXPECT_EQ(platform::cgroup_quota(ours, root.path()), 2u);
  // A container sees its own cgroup as the root.
  write_file(root / "cpu.max", "100000 100000\n");
  EXPECT_EQ(platform::cgroup_quota(ours, root.path()), 1u);
  EXPECT_EQ(platform::cgroup_quota("0::/\n", root.path()), 1u);
  // cgroup v1 only, or no quota anywhere.
  EXPECT_EQ(platform::cgroup_quota("4:cpu:/box\n", root.path()), std::nullopt);
  TempDir unlimited;
  EXPECT_EQ(platform::cgroup_quota("0::/box/app\n", unlimited.path()), std::nullopt);
}

// As under `taskset -c 0,1`: a thread allowed two processors may use two, whatever the machine has.
TEST(Processors, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::ifstream cgroup("/proc/self/cgroup");
  const std::optional<unsigned> quota = platform::cgroup_quota(
      std::string(std::istreambuf_iterator<char>(cgroup), {}), "/sys/fs/cgroup");
  for (int want : {1, 2}) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < want; ++cpu)
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &mask);
        ++taken;
      }
    if (taken < want) GTEST_SKIP() << "this process may use only " << taken << " processor";
    unsigned seen = 0;
    std::thread pinned([&] {
      if (sched_setaffinity(0, sizeof mask, &mask) == 0) seen = platform::usable_processors();
    });
    pinned.join();
    EXPECT_EQ(seen, std::min<unsigned>(static_cast<unsigned>(want), quota.value_or(want)));
  }
  EXPECT_EQ(platform::usable_processors(),
            std::min<unsigned>(static_cast<unsigned>(CPU_COUNT(&allowed)),
                               quota.value_or(CPU_COUNT(&allowed))));
}

}  // namespace
