// The processor seam's rules that need no particular machine: the CPU quota
// read from a control group's files, and found in trees of real files laid
// out as Linux mounts its control groups.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/base/processor.h>

#include "test_support.h"

namespace tavrel {
namespace {

// cgroup v2's cpu.max: "QUOTA PERIOD" in microseconds, or "max PERIOD".
TEST(ProcessorQuota, CgroupV2CpuMax) {
    struct Case {
        const char* text;
        int processors;
    };
    const Case cases[] = {
        {"max 100000\n", 0},                   // no limit
        {"max 100000", 0},                     // without its line end
        {"200000 100000\n", 2},                // two processors
        {"150000 100000\n", 1},                // one and a half: the whole one
        {"50000 100000\n", 1},                 // half a processor still runs a thread
        {"1000 100000\n", 1},                  // the least quota
        {"1500000 100000\n", 15},              // as many as the machine
        {"400000 50000\n", 8},                 // another period
        {"", 0},                               // an empty file
        {"max\n", 0},                          // no period
        {"200000\n", 0},                       // no period
        {"200000 0\n", 0},                     // a period of nothing
        {"0 100000\n", 0},                     // a quota of nothing
        {"-1 100000\n", 0},                    // v1's spelling of no limit
        {"200000  100000\n", 0},               // not the kernel's spacing
        {"2e5 100000\n", 0},                   // not a number
        {"200000 100000 7\n", 0},              // more than two fields
        {"99999999999999999999 100000\n", 0},  // past any quota
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processor_quota_v2(c.text), c.processors) << '"' << c.text << '"';
    }
    EXPECT_EQ(processor_quota_v2(nullptr), 0);
}

// cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us, one number each.
TEST(ProcessorQuota, CgroupV1QuotaAndPeriod) {
    struct Case {
        const char* quota;
        const char* period;
        int processors;
    };
    const Case cases[] = {
        {"-1\n", "100000\n", 0},      // no limit
        {"300000\n", "100000\n", 3},  // three processors
        {"250000\n", "100000\n", 2},  // two and a half: two
        {"20000\n", "100000\n", 1},   // a fifth still runs a thread
        {"300000", "100000", 3},      // without line ends
        {"300000\n", "0\n", 0},       // a period of nothing
        {"300000\n", "\n", 0},        // an empty period
        {"\n", "100000\n", 0},        // an empty quota
        {"max\n", "100000\n", 0},     // v2's spelling
        {"3e5\n", "100000\n", 0},     // not a number
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processor_quota_v1(c.quota, c.period), c.processors)
            << '"' << c.quota << "\" \"" << c.period << '"';
    }
    EXPECT_EQ(processor_quota_v1(nullptr, "100000"), 0);
}

// mountinfo lines as Linux writes them: the v2 hierarchy, and v1 ones with
// their controllers in the last field.
const char* const V2_MOUNT =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n";
const char* const V1_CPU_MOUNTS =
    "25 24 0:22 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:12 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw,nosuid shared:13 - cgroup cgroup rw,memory\n";

// The quota found under a tree of files (each a path below the tree and its
// text): the process's groups, where their hierarchies are mounted, and the
// groups' own files, as v2, v1 and both together lay them out.
TEST(ProcessorQuota, FoundInTheControlGroupFiles) {
#if !defined(__linux__)
    GTEST_SKIP() << "control groups are Linux's: elsewhere no quota is read";
#else
    using Files = std::vector<std::pair<std::string, std::string> >;
    struct Case {
        const char* what;
        Files files;
        int processors;
    };
    // A line too long to keep whose end, taken alone, would read as a mount.
    const std::string long_line =
        "99 24 0:99 / /mnt/" + std::string(5000, 'x') + " 2 0:9 / /other rw - cgroup2 cgroup2 rw\n";
    const Case cases[] = {
        {"v2: the group's own limit",
         {{"proc/self/cgroup", "0::/user.slice/job.scope\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/user.slice/job.scope/cpu.max", "200000 100000\n"},
          {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         2},
        {"v2: an ancestor's limit holds",
         {{"proc/self/cgroup", "0::/user.slice/job.scope\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/user.slice/job.scope/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"}},
         3},
        {"v2: the least of the group and its ancestors",
         {{"proc/self/cgroup", "0::/a/b/c\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/a/b/c/cpu.max", "400000 100000\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/a/cpu.max", "250000 100000\n"}},
         2},
        {"v2: no limit anywhere",
         {{"proc/self/cgroup", "0::/user.slice\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         0},
        {"v2 in a container: its own group is the mount's top",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/cpu.max", "150000 100000\n"}},
         1},
        {"v2 without mountinfo: the usual mount",
         {{"proc/self/cgroup", "0::/app\n"}, {"sys/fs/cgroup/app/cpu.max", "500000 100000\n"}},
         5},
        {"v2 mounted elsewhere, its mount point escaped",
         {{"proc/self/cgroup", "0::/app\n"},
          {"proc/self/mountinfo",
           "30 24 0:26 / /run/my\\040groups rw - cgroup2 none rw,nsdelegate\n"},
          {"run/my groups/app/cpu.max", "300000 100000\n"},
          {"sys/fs/cgroup/app/cpu.max", "100000 100000\n"}},
         3},
        {"v2 past a mountinfo line longer than any buffer",
         {{"proc/self/cgroup", "0::/app\n"},
          {"proc/self/mountinfo", long_line + V2_MOUNT},
          {"other/app/cpu.max", "100000 100000\n"},
          {"sys/fs/cgroup/app/cpu.max", "700000 100000"}},
         7},
        {"v1: cpu and cpuacct together",
         {{"proc/self/cgroup",
           "11:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"},
          {"proc/self/mountinfo", V1_CPU_MOUNTS},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         1},
        {"v1 in a container: the mount shows its own group as the top",
         {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
          {"proc/self/mountinfo",
           "31 25 0:27 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup "
           "rw,cpu,cpuacct\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1: a mount of another part of the hierarchy shows nothing of the group",
         {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
          {"proc/self/mountinfo",
           "31 25 0:27 /docker/other /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup "
           "rw,cpu,cpuacct\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1: a quota of -1 is no limit, an ancestor's holds",
         {{"proc/self/cgroup", "4:cpu,cpuacct:/batch/job\n"},
          {"proc/self/mountinfo", V1_CPU_MOUNTS},
          {"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/batch/job/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "600000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}},
         6},
        {"v1 without mountinfo: the usual cpu mount",
         {{"proc/self/cgroup", "3:cpu:/job\n"},
          {"sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1: cpuacct alone is not the cpu controller",
         {{"proc/self/cgroup", "2:cpuacct:/job\n"},
          {"proc/self/mountinfo",
           "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"},
          {"sys/fs/cgroup/cpuacct/job/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         0},
        {"both: the v1 cpu limit and the v2 one, the least counts",
         {{"proc/self/cgroup", "1:cpu:/batch\n0::/batch\n"},
          {"proc/self/mountinfo",
           "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
           "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/cpu/batch/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu/batch/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/unified/batch/cpu.max", "200000 100000\n"}},
         2},
        {"no groups listed", {{"proc/self/mountinfo", V2_MOUNT}}, 0},
    };
    for (const Case& c : cases) {
        TempDir tree;
        for (const auto& [name, text] : c.files) {
            std::string path = tree.file(name);
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            write_file(path, text);
        }
        EXPECT_EQ(processor_quota_under(tree.path().c_str()), c.processors) << c.what;
    }
#endif
}

// The system's own files: whatever quota they give bounds the count.
TEST(ProcessorQuota, BoundsTheProcessorCount) {
    int quota = processor_quota_under("");
    EXPECT_GE(quota, 0);
    EXPECT_GE(processor_count(), 1);
    if (quota > 0) {
        EXPECT_LE(processor_count(), quota);
    }
}

}  // namespace
}  // namespace tavrel
