#include <tavrel/base/processor.h>

namespace tavrel {

#if TAVREL_SIMD_X86
bool processor_has_ssse3() {
    static const bool has = [] {
        __builtin_cpu_init();  // may run before the library's own start-up code
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

bool processor_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}
#else
bool processor_has_ssse3() {
    return false;
}

bool processor_has_avx2() {
    return false;
}
#endif

}  // namespace tavrel
