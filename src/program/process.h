// What the program sets up for its whole process before the command line is
// read: the arguments as UTF-8 and the console in binary mode. A POSIX side
// (process_posix.cpp) and a Windows side (process_windows.cpp).
#pragma once

namespace tavrel {

// The command line's arguments as UTF-8 strings, argv as given on POSIX;
// on Windows taken from the wide-character command line, so that names the
// ANSI code page cannot hold arrive whole. Valid for the process's life.
char** program_arguments(int argc, char** argv, int* count);
// Standard output writes bytes as given: CR LF once, not CR CR LF.
void program_binary_console();

}  // namespace tavrel
