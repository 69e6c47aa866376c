// The processor seam's rules that need no particular machine: the CPU quota
// read from a control group's files.
#include <gtest/gtest.h>

#include <tavrel/base/processor.h>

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

}  // namespace
}  // namespace tavrel
