// The one place that asks the processor what it can do, and the arithmetic
// rule every build keeps.
//
// Vector paths: TAVREL_SIMD_X86 is 1 where the x86 intrinsic paths are
// compiled (x86-64 and x86-32), TAVREL_SIMD_WASM where WebAssembly's are
// (below), 0 elsewhere and in a portable build
// (-DTAVREL_PORTABLE, CMake option TAVREL_PORTABLE), which keeps only the
// portable loops. Each vector path has a portable twin that gives the same
// bytes. The SSE2 hex path follows the compiler's baseline (__SSE2__).
//
// Numbers: the system computes in IEEE 754 doubles, each operation rounded
// to 53 bits, in a fixed order. x87 floating point (x86-32 without SSE2
// arithmetic) keeps 64-bit intermediates, which changes last digits (a box
// top of 437.63 instead of 437.62); DoubleRounding makes it round every
// operation to 53 bits while it lives, and restores the thread's setting.
#pragma once

namespace tavrel {

#if !defined(TAVREL_PORTABLE) && (defined(__x86_64__) || defined(__i386__))
#define TAVREL_SIMD_X86 1
#else
#define TAVREL_SIMD_X86 0
#endif

// WebAssembly built with its vector operations and the SSSE3 intrinsics
// (-msimd128 -mssse3): emscripten turns SSE2 and SSSE3 intrinsics into
// WebAssembly's own, and an engine without them does not load the module, so
// the SSE2 and byte-shuffle paths need no question there.
#if !defined(TAVREL_PORTABLE) && defined(__EMSCRIPTEN__) && defined(__wasm_simd128__) && \
    defined(__SSSE3__)
#define TAVREL_SIMD_WASM 1
#else
#define TAVREL_SIMD_WASM 0
#endif

// The byte-shuffle (SSSE3) paths: on x86 compiled for that feature alone and
// taken when the processor has it, in WebAssembly compiled in.
#define TAVREL_SIMD_SSSE3 (TAVREL_SIMD_X86 || TAVREL_SIMD_WASM)
#if TAVREL_SIMD_X86
#define TAVREL_TARGET_SSSE3 __attribute__((target("ssse3")))
#else
#define TAVREL_TARGET_SSSE3
#endif

// The vector features the code may use, each level including those below.
enum class ProcessorFeatures : int {
    PORTABLE = 0,  // the portable loops only
    SSE2 = 1,      // x86-64's baseline
    SSSE3 = 2,     // byte shuffles
    AVX2 = 3,
    AVX512_VBMI = 4,  // AVX-512 byte permutes (with BW and VL)
};

// Whether the processor has the feature and the cap allows it; the
// processor is asked once. (SSE2 is also the compiler's baseline, and is
// used without asking where the cap allows it.)
bool processor_has_ssse3();
bool processor_has_avx2();
bool processor_has_avx512_vbmi();
bool processor_allows_sse2();

// The cap on the features the code may use, so that every path can be run
// on one machine: at first from the environment variable TAVREL_SIMD
// ("portable", "sse2", "ssse3", "avx2", "avx512"; unset or anything else:
// no cap), then as processor_cap_features sets it, for the whole process
// (tests and benchmarks). Every vector path gives the bytes of its portable
// twin, so the cap changes only the speed.
void processor_cap_features(ProcessorFeatures most);
ProcessorFeatures processor_feature_cap();

// A moment's pause in a loop that waits for another processor (x86's pause
// instruction; nothing elsewhere).
void processor_pause();

// The processors this process may use, at least 1: those it may run on
// (its affinity), fewer where a Linux control group gives it a CPU quota
// (processor_quota_under("")).
int processor_count();

// The CPU quota, in whole processors, that the Linux control-group files
// under the folder `root` give the process ("" for the system's own):
// root/proc/self/cgroup names its groups (cgroup v2's "0::PATH" and a v1
// hierarchy holding the cpu controller), root/proc/self/mountinfo says where
// each hierarchy is mounted and which of its folders the mount shows (else
// the usual mounts: /sys/fs/cgroup, /sys/fs/cgroup/cpu and
// /sys/fs/cgroup/cpu,cpuacct), and the least quota of the group and its
// ancestors counts (processor_quota_v2 and _v1 below). 0 for no quota, and
// where there are no control groups (every system but Linux).
int processor_quota_under(const char* root);

// The whole processors a control group's CPU quota grants, from the text of
// its files: cgroup v2's cpu.max ("200000 100000": quota and period in
// microseconds, "max 100000": no limit) or cgroup v1's cpu.cfs_quota_us and
// cpu.cfs_period_us ("-1": no limit). 0 for no limit and for text that is
// not such a file's; else the quota over the period rounded down, at least
// 1: threads beyond the quota would only wait for it.
int processor_quota_v2(const char* cpu_max);
int processor_quota_v1(const char* quota, const char* period);

#if defined(__i386__) && defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
class DoubleRounding {
  public:
    DoubleRounding() {
        __asm__ volatile("fnstcw %0" : "=m"(saved_) : : "memory");
        unsigned short rounded = static_cast<unsigned short>((saved_ & ~0x0300u) | 0x0200u);
        __asm__ volatile("fldcw %0" : : "m"(rounded) : "memory");
    }
    ~DoubleRounding() { __asm__ volatile("fldcw %0" : : "m"(saved_) : "memory"); }
    DoubleRounding(const DoubleRounding&) = delete;
    DoubleRounding& operator=(const DoubleRounding&) = delete;

  private:
    unsigned short saved_ = 0;
};
#else
// Doubles are rounded to 53 bits by every operation already. (The empty
// constructor and destructor keep a guard that does nothing from looking
// unused.)
class DoubleRounding {
  public:
    DoubleRounding() {}
    ~DoubleRounding() {}
    DoubleRounding(const DoubleRounding&) = delete;
    DoubleRounding& operator=(const DoubleRounding&) = delete;
};
#endif

// A value kept in its place relative to DoubleRounding (see above).
template <typename T>
inline T settled(T value) {
    volatile T kept = value;
    return kept;
}

}  // namespace tavrel
