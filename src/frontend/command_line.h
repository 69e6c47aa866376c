// Front end: the command line `tavrel FILE.PIX [NEWNAME]`, its console
// texts and exit statuses. The conversion itself is the convert library's.
//
// Console texts (standard output, line feeds as CR LF):
//   "\nVeltra/16/32 PIX to Color EPSF conversion utility"   banner, then the
//   "\n<maker's notice>\n"                                   maker's line
//   "\nUsage: tavrelf filename.pix [newname]\n"              no file name
//   "\nUsage: tavrel filename.pix [newname]\n"               name not .pix/.tga/.bpx
//   "\nInsufficient system memory\n"                         before "Unable to process"
//   "\n\aUnable to process %s\n"                             image refused
//   "\n\aOutput %s is the input file\n"                      output names the input
//   "\n\aOutput %s is the console output\n"                  output is standard output
//   "\n\aOutput %s is an image: convert one image at a time\n"
//                                                            output named .pix/.tga/.bpx
//   "\rLine %d "                                             each row, then "\n"
//   "\n\aError making EPS file"                              conversion failed
//
// Every failure also writes one line to standard error, naming the file and
// the reason: "tavrel: OUT.eps: No space left on device".
#pragma once

#include <tavrel/program/image_name.h>

namespace tavrel {

// Exit statuses of tavrel_main.
constexpr int EXIT_CONVERTED = 0;
constexpr int EXIT_CONVERSION_FAILED = 1;  // "Error making EPS file", no output left
constexpr int EXIT_USAGE = 2;              // either usage text, or an output named as an image
constexpr int EXIT_UNABLE_TO_PROCESS =
    3;  // image refused, or the output is the input or the console

// Position of the first '.' in name, or null when it has none.
const char* find_extension(const char* name);
// Position of the last '.' in name's last path component (after the last
// '/'), or null when it has none: the extension an output name is tested by.
const char* find_own_extension(const char* name);
// (is_image_extension, the test of the extension, is both programs': in
// tavrel/program/image_name.h.)

// The command line; returns the exit status. Changes no signal handling.
int tavrel_main(int argc, char** argv);

}  // namespace tavrel
