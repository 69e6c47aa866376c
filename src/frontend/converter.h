// Front end: the command line `tavrel FILE.PIX [NEWNAME]` and the conversion
// driver that places the image on the page and moves it row by row from the
// image reader to the EPS writer.
//
// Console texts (standard output, line feeds as CR LF):
//   "\nVeltra/16/32 PIX to Color EPSF conversion utility"   banner, then the
//   "\n<maker's notice>\n"                                   maker's line
//   "\nUsage: tavrelf filename.pix [newname]\n"              no file name
//   "\nUsage: tavrel filename.pix [newname]\n"               name not .pix/.tga/.bpx
//   "\n\aUnable to process %s\n"                             image refused
//   "\n\aOutput %s is the input file\n"                      output names the input
//   "\n\aOutput %s is an image: convert one image at a time\n"
//                                                            output named .pix/.tga/.bpx
//   "\rLine %d "                                             each row, then "\n"
//   "\n\aError making EPS file"                              conversion failed
//
// Page: origin 72/72, 468 points wide, height = rows x ((numerator x (468 /
// columns)) / denominator), in that order. Images that cannot be placed
// (width 0, a height that is not finite, a box line longer than its
// placeholder) and images of 0-bit pixels are refused before any output
// exists. An output named like an image (.pix, .tga, .bpx in any case, as a
// shell's wildcard gives) is refused before any file is opened. A failed
// conversion leaves no output file.
#pragma once

#include <cstdint>

#include "../eps/eps_writer.h"
#include "../text/status.h"

// Exit statuses of tavrel_main.
constexpr int EXIT_CONVERTED = 0;
constexpr int EXIT_CONVERSION_FAILED = 1;  // "Error making EPS file", no output left
constexpr int EXIT_USAGE = 2;              // either usage text, or an output named as an image
constexpr int EXIT_UNABLE_TO_PROCESS = 3;  // image refused, or output names the input

constexpr const char* PAGE_CREATOR = "tavrel from Morvane Inc.";
constexpr double PAGE_ORIGIN = 72.0;
constexpr double PAGE_WIDTH = 468.0;
// Bytes of the title copy, its terminating zero included; longer output
// names keep their full name on disk and the first 71 bytes in the title.
constexpr int TITLE_COPY_SIZE = 72;

// The process-wide writer record.
EpsWriter& page_writer();

// Position of the first '.' in name, or null when it has none.
const char* find_extension(const char* name);
// Position of the last '.' in name's last path component (after the last
// '/'), or null when it has none: the extension an output name is tested by.
const char* find_own_extension(const char* name);
// 1 when extension is ".pix", ".tga" or ".bpx" ignoring ASCII case, else 0.
int is_image_extension(const char* extension);
// The image's height on the page in points (not finite when it cannot be placed).
double page_height(std::uint16_t columns, std::uint16_t rows, std::int16_t numerator,
                   std::int16_t denominator);

// Fills the writer, opens the output and writes the header: STATUS_OK;
// STATUS_OUTPUT_NOT_OPENED when the output cannot be opened (nothing was
// created); otherwise the header's status.
Status setup_page(const char* output_name);
// The whole conversion: 0 when the EPS file is complete and closed, -1 on any
// failure (the output then closed and deleted).
Status convert_image(const char* output_name, std::int32_t first_column, std::int32_t first_row,
                     std::int32_t last_column, std::int32_t last_row);

// The command line; returns the exit status. Changes no signal handling.
int tavrel_main(int argc, char** argv);
// The program's signal handling, set by main: SIGINT, SIGTERM, SIGHUP and
// SIGPIPE remove a partial output and end the process by that signal;
// SIGXFSZ is ignored, so that a file size limit fails the write instead.
void install_interrupt_cleanup();
