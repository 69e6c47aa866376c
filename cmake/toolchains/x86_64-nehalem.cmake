# The x86-64 build run on an emulated processor without AVX2 (Nehalem has
# SSSE3 and SSE4.2), so that the processor dispatch takes its fallbacks.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-x86_64;-cpu;Nehalem)
