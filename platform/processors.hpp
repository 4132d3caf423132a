// How many processors this process may keep busy: the thread teams of the speech engine and the
// language model are sized from it. A thread pinned to some processors (taskset, a cpuset) runs
// only on those, and a CPU quota (a container's limit) grants only so much time per period,
// whatever the machine has online; a team larger than that spins on processors it never gets.
//
// Pure reads of the kernel's state at the time of the call (the calling thread's affinity mask,
// its cgroup's files); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The processors in the calling thread's affinity mask, lowered to the CPU quota of the process's
// cgroup (cgroup v2 "cpu.max", its own or an ancestor's, the tightest) when one is set; the
// processors online when the mask cannot be read; 0 when nothing can be read.
unsigned usable_processors();

// Whole processors' worth of time a "cpu.max" text grants ("150000 100000": 1, never below 1);
// none for "max" (no limit) or text that is not "QUOTA PERIOD".
std::optional<unsigned> quota_processors(std::string_view cpu_max);

// The tightest quota along the cgroup v2 path that the text of /proc/self/cgroup names (its "0::"
// line), from that cgroup up to the hierarchy's root, whose files lie under `root`
// (/sys/fs/cgroup); none without a cgroup v2 path or a quota on the way.
std::optional<unsigned> cgroup_quota(std::string_view proc_self_cgroup,
                                     const std::filesystem::path& root);

}  // namespace platform
