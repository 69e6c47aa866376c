#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <tavrel/base/processor.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace tavrel {

namespace {

// The cap from TAVREL_SIMD, read once; no cap when it is unset or unknown.
ProcessorFeatures cap_from_environment() {
    const char* text = std::getenv("TAVREL_SIMD");
    if (text == nullptr) return ProcessorFeatures::AVX512_VBMI;
    struct Name {
        const char* name;
        ProcessorFeatures features;
    };
    const Name names[] = {{"portable", ProcessorFeatures::PORTABLE},
                          {"sse2", ProcessorFeatures::SSE2},
                          {"ssse3", ProcessorFeatures::SSSE3},
                          {"avx2", ProcessorFeatures::AVX2},
                          {"avx512", ProcessorFeatures::AVX512_VBMI}};
    for (const Name& name : names) {
        if (std::strcmp(text, name.name) == 0) return name.features;
    }
    return ProcessorFeatures::AVX512_VBMI;
}

std::atomic<int>& cap() {
    static std::atomic<int> features{static_cast<int>(cap_from_environment())};
    return features;
}

[[maybe_unused]] bool allowed(ProcessorFeatures feature) {
    return cap().load(std::memory_order_relaxed) >= static_cast<int>(feature);
}

}  // namespace

void processor_cap_features(ProcessorFeatures most) {
    cap().store(static_cast<int>(most), std::memory_order_relaxed);
}

ProcessorFeatures processor_feature_cap() {
    return static_cast<ProcessorFeatures>(cap().load(std::memory_order_relaxed));
}

#if TAVREL_SIMD_X86
namespace {

struct Detected {
    bool ssse3 = false;
    bool avx2 = false;
    bool avx512_vbmi = false;
};

const Detected& detected() {
    static const Detected features = [] {
        __builtin_cpu_init();  // may run before the library's own start-up code
        Detected found;
        found.ssse3 = __builtin_cpu_supports("ssse3") != 0;
        found.avx2 = __builtin_cpu_supports("avx2") != 0;
        found.avx512_vbmi = __builtin_cpu_supports("avx512vbmi") != 0 &&
                            __builtin_cpu_supports("avx512bw") != 0 &&
                            __builtin_cpu_supports("avx512vl") != 0;
        return found;
    }();
    return features;
}

}  // namespace

bool processor_has_ssse3() {
    return detected().ssse3 && allowed(ProcessorFeatures::SSSE3);
}

bool processor_has_avx2() {
    return detected().avx2 && allowed(ProcessorFeatures::AVX2);
}

bool processor_has_avx512_vbmi() {
    return detected().avx512_vbmi && allowed(ProcessorFeatures::AVX512_VBMI);
}

bool processor_allows_sse2() {
    return allowed(ProcessorFeatures::SSE2);
}
#elif TAVREL_SIMD_WASM
// The module holds the vector operations, so the engine running it has them.
bool processor_has_ssse3() {
    return allowed(ProcessorFeatures::SSSE3);
}

bool processor_has_avx2() {
    return false;
}

bool processor_has_avx512_vbmi() {
    return false;
}

bool processor_allows_sse2() {
    return allowed(ProcessorFeatures::SSE2);
}
#else
bool processor_has_ssse3() {
    return false;
}

bool processor_has_avx2() {
    return false;
}

bool processor_has_avx512_vbmi() {
    return false;
}

bool processor_allows_sse2() {
    return false;
}
#endif

void processor_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

namespace {

// A positive decimal number at *text, moving past it; false for anything else.
bool positive_number(const char** text, std::int64_t* value) {
    const char* at = *text;
    std::int64_t number = 0;
    if (*at < '0' || *at > '9') return false;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (number > (INT64_MAX - 9) / 10) return false;
        number = number * 10 + (*at - '0');
    }
    *text = at;
    *value = number;
    return number > 0;
}

// Only white space (a line's end) left at text.
bool rest_is_blank(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\n') ++text;
    return *text == '\0';
}

int whole_processors(std::int64_t quota, std::int64_t period) {
    std::int64_t whole = std::clamp<std::int64_t>(quota / period, 1, 1 << 20);
    return static_cast<int>(whole);
}

}  // namespace

int processor_quota_v2(const char* cpu_max) {
    if (cpu_max == nullptr) return 0;
    std::int64_t quota = 0;
    std::int64_t period = 0;
    const char* at = cpu_max;
    bool unlimited = std::strncmp(at, "max", 3) == 0;
    if (unlimited) {
        at += 3;
    } else if (!positive_number(&at, &quota)) {
        return 0;
    }
    if (*at != ' ') return 0;
    ++at;
    if (!positive_number(&at, &period) || !rest_is_blank(at)) return 0;
    return unlimited ? 0 : whole_processors(quota, period);
}

int processor_quota_v1(const char* quota_text, const char* period_text) {
    if (quota_text == nullptr || period_text == nullptr) return 0;
    std::int64_t quota = 0;
    std::int64_t period = 0;
    const char* at = quota_text;
    if (!positive_number(&at, &quota) || !rest_is_blank(at)) return 0;  // -1: no limit
    at = period_text;
    if (!positive_number(&at, &period) || !rest_is_blank(at)) return 0;
    return whole_processors(quota, period);
}

#if defined(__linux__)
namespace {

constexpr std::size_t GROUP_PATH_SIZE = 1024;

// A small file's text, zero-terminated; false when it cannot be read.
bool read_text(const char* path, char* text, std::size_t size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = ::read(fd, text, size - 1);
    ::close(fd);
    if (got < 0) return false;
    text[got] = '\0';
    return true;
}

// A file read a line at a time through a buffer of its own; a line longer
// than the buffer is passed over whole.
class Lines {
  public:
    explicit Lines(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~Lines() {
        if (fd_ >= 0) ::close(fd_);
    }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    bool opened() const { return fd_ >= 0; }

    // The next line, zero-terminated without its line end; null after the last.
    char* next() {
        bool passing = false;  // within a line too long to keep
        for (;;) {
            char* begin = buffer_ + start_;
            char* end = static_cast<char*>(std::memchr(begin, '\n', end_ - start_));
            if (end != nullptr) {
                *end = '\0';
                start_ = static_cast<std::size_t>(end + 1 - buffer_);
                if (!passing) return begin;
                passing = false;
                continue;
            }
            if (ended_) {
                if (start_ == end_ || passing) return nullptr;
                buffer_[end_] = '\0';  // the last line, without a line end
                start_ = end_;
                return begin;
            }
            std::size_t kept = end_ - start_;
            if (kept == sizeof buffer_ - 1) {
                passing = true;
                kept = 0;
            }
            std::memmove(buffer_, buffer_ + start_, kept);
            start_ = 0;
            end_ = kept;
            ssize_t got = fd_ < 0 ? 0 : ::read(fd_, buffer_ + end_, sizeof buffer_ - 1 - end_);
            if (got <= 0) {
                ended_ = true;
            } else {
                end_ += static_cast<std::size_t>(got);
            }
        }
    }

  private:
    int fd_;
    char buffer_[4096];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

// a + b as one path in `path`; false when it does not fit.
bool join(char* path, const char* a, const char* b) {
    std::size_t first = std::strlen(a);
    std::size_t second = std::strlen(b);
    if (first + second + 1 > GROUP_PATH_SIZE) return false;
    std::memcpy(path, a, first);
    std::memcpy(path + first, b, second + 1);
    return true;
}

// The least quota at prefix + group and at each of the group's ancestors
// down to prefix itself, a limit on any of them holding for the process; 0
// for none.
int group_quota(const char* prefix, const char* group, bool v2) {
    char path[GROUP_PATH_SIZE];
    std::size_t prefix_length = std::strlen(prefix);
    std::size_t length = std::strlen(group);
    if (prefix_length + length + 32 > sizeof path) return 0;
    while (length > 0 && group[length - 1] == '/') --length;
    int least = 0;
    for (;;) {
        std::memcpy(path, prefix, prefix_length);
        std::memcpy(path + prefix_length, group, length);
        char* end = path + prefix_length + length;
        int quota = 0;
        char text[64];
        char period[64];
        if (v2) {
            std::strcpy(end, "/cpu.max");
            if (read_text(path, text, sizeof text)) quota = processor_quota_v2(text);
        } else {
            std::strcpy(end, "/cpu.cfs_quota_us");
            bool read = read_text(path, text, sizeof text);
            std::strcpy(end, "/cpu.cfs_period_us");
            if (read && read_text(path, period, sizeof period)) {
                quota = processor_quota_v1(text, period);
            }
        }
        if (quota > 0 && (least == 0 || quota < least)) least = quota;
        if (length == 0) return least;
        while (length > 0 && group[length - 1] != '/') --length;  // the parent
        while (length > 0 && group[length - 1] == '/') --length;
    }
}

// Whether a comma-separated list names the cpu controller.
bool names_cpu(const char* list, std::size_t length) {
    for (std::size_t at = 0; at < length;) {
        std::size_t end = at;
        while (end < length && list[end] != ',') ++end;
        if (end - at == 3 && std::memcmp(list + at, "cpu", 3) == 0) return true;
        at = end + 1;
    }
    return false;
}

// A mountinfo path's octal escapes (a space is "\040") undone in place.
void unescape(char* text) {
    char* out = text;
    for (const char* at = text; *at != '\0'; ++out) {
        if (at[0] == '\\' && at[1] >= '0' && at[1] <= '3' && at[2] >= '0' && at[2] <= '7' &&
            at[3] >= '0' && at[3] <= '7') {
            *out = static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0'));
            at += 4;
        } else {
            *out = *at++;
        }
    }
    *out = '\0';
}

// A /proc/self/mountinfo line's fields: "ID PARENT MAJOR:MINOR ROOT POINT
// OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS".
struct Mount {
    char* root = nullptr;  // the hierarchy's folder seen at the mount point
    char* point = nullptr;
    char* type = nullptr;
    char* options = nullptr;  // the file system's own: a v1 hierarchy's controllers
};

bool parse_mount(char* line, Mount* mount) {
    char* fields[64];
    int count = 0;
    for (char* at = line; *at != '\0' && count < 64;) {
        while (*at == ' ') *at++ = '\0';
        if (*at == '\0') break;
        fields[count++] = at;
        while (*at != ' ' && *at != '\0') ++at;
    }
    int separator = 6;
    while (separator < count && std::strcmp(fields[separator], "-") != 0) ++separator;
    if (separator + 3 >= count) return false;
    mount->root = fields[3];
    mount->point = fields[4];
    mount->type = fields[separator + 1];
    mount->options = fields[separator + 3];
    unescape(mount->root);
    unescape(mount->point);
    return true;
}

// The group as seen below a mount of its hierarchy whose root is `root`: the
// rest of its path, or null when the group lies outside that folder.
const char* below(const char* group, const char* root) {
    if (std::strcmp(root, "/") == 0) return group;
    std::size_t length = std::strlen(root);
    if (std::strncmp(group, root, length) != 0) return nullptr;
    if (group[length] != '/' && group[length] != '\0') return nullptr;
    return group + length;
}

// The quota of one group line: the hierarchy's mounts in mountinfo (cgroup2,
// or a v1 hierarchy with the cpu controller), else its usual mounts.
int hierarchy_quota(const char* root, const char* group, bool v2) {
    char path[GROUP_PATH_SIZE];
    int least = 0;
    bool mounted = false;
    if (join(path, root, "/proc/self/mountinfo")) {
        Lines mounts(path);
        while (char* line = mounts.next()) {
            Mount mount;
            if (!parse_mount(line, &mount)) continue;
            bool wanted = v2 ? std::strcmp(mount.type, "cgroup2") == 0
                             : std::strcmp(mount.type, "cgroup") == 0 &&
                                   names_cpu(mount.options, std::strlen(mount.options));
            if (!wanted) continue;
            mounted = true;
            const char* rest = below(group, mount.root);
            if (rest == nullptr || !join(path, root, mount.point)) continue;
            int quota = group_quota(path, rest, v2);
            if (quota > 0 && (least == 0 || quota < least)) least = quota;
        }
    }
    if (mounted) return least;
    if (v2) return join(path, root, "/sys/fs/cgroup") ? group_quota(path, group, true) : 0;
    for (const char* usual : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        int quota = join(path, root, usual) ? group_quota(path, group, false) : 0;
        if (quota > 0) return quota;
    }
    return 0;
}

}  // namespace
#endif

int processor_quota_under(const char* root) {
#if defined(__linux__)
    char path[GROUP_PATH_SIZE];
    if (root == nullptr || !join(path, root, "/proc/self/cgroup")) return 0;
    Lines groups(path);
    int least = 0;
    while (char* line = groups.next()) {
        // ID:CONTROLLERS:PATH; cgroup v2's line is "0::PATH".
        char* first = std::strchr(line, ':');
        char* second = first == nullptr ? nullptr : std::strchr(first + 1, ':');
        if (second == nullptr || second[1] != '/') continue;
        std::size_t listed = static_cast<std::size_t>(second - first - 1);
        bool v2 = listed == 0 && first - line == 1 && line[0] == '0';
        if (!v2 && !names_cpu(first + 1, listed)) continue;
        int quota = hierarchy_quota(root, second + 1, v2);
        if (quota > 0 && (least == 0 || quota < least)) least = quota;
    }
    return least;
#else
    (void)root;
    return 0;
#endif
}

namespace {

// The processors the process may run on.
int affinity_count() {
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return CPU_COUNT(&allowed);
    }
#elif defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
#endif
    unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? static_cast<int>(count) : 1;
}

}  // namespace

int processor_count() {
    int count = affinity_count();
#if defined(__linux__)
    // A quota counts at least one processor: with one, the group files
    // (five opened and read) could not change the answer.
    if (count > 1) {
        int quota = processor_quota_under("");
        if (quota > 0 && quota < count) count = quota;
    }
#endif
    return count;
}

}  // namespace tavrel
