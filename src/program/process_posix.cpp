// The process set-up on POSIX systems: nothing to change.
#include <tavrel/program/process.h>

namespace tavrel {

char** program_arguments(int argc, char** argv, int* count) {
    *count = argc;
    return argv;
}

void program_binary_console() {}

}  // namespace tavrel
