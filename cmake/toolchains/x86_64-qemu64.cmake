# The x86-64 build run on an emulated processor with SSE2 only (qemu64: no
# SSSE3, no AVX2), so that every processor-dispatched path takes its fallback.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-x86_64;-cpu;qemu64)
