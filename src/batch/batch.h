// tavrel-batch: every TGA image under the folders and among the files named,
// each into its EPS file, on several threads of one process, with progress
// on a terminal and a summary at the end.
//
//   tavrel-batch [-j N] [-o DIR] [-u] [-q] [--origin] [--aspect N/D] PATH...
//
// What is converted: each PATH is a file or a folder. Folders are searched
// through for regular files whose last extension is .pix, .tga or .bpx in any
// letter case (links to files followed, links to folders not, hidden files
// included); a file named directly must have one of those extensions too. A
// file named twice is converted once.
//
// Where the output goes: beside the input, its last extension replaced by
// .eps (scan.20190412.tga -> scan.20190412.eps); with -o DIR, under DIR at the
// input's path below the PATH it was found under, folders made as needed.
// Each file is byte for byte what `tavrel INPUT OUTPUT` writes. Inputs that
// would give one output are refused, all of them, before anything is written.
//
// Standard error: a line for each file refused or failed, "tavrel-batch:
// FILE: REASON" with tavrel's reasons; on a terminal a status line, redrawn
// at most ten times a second; the summary, and a line on the images painted
// in stored order though stored otherwise. -q keeps only the lines of the
// files not converted and the summary.
//
// Exit statuses: BATCH_DONE when every image was converted (or skipped by -u),
// BATCH_SOME_FAILED when any was refused or failed, BATCH_USAGE for a usage
// error; an interrupt: 128 + its signal's number, the partial outputs removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <tavrel/convert/convert.h>

namespace tavrel {

constexpr const char* BATCH_USAGE_TEXT =
    "usage: tavrel-batch [-j N] [-o DIR] [-u] [-q] [--origin] [--aspect N/D] PATH...\n";

constexpr int BATCH_DONE = 0;
constexpr int BATCH_SOME_FAILED = 1;
constexpr int BATCH_USAGE = 2;

struct BatchOptions {
    int jobs = 0;               // 0: the processors this process may use
    std::string output_folder;  // -o; empty: beside each input
    bool update = false;        // -u: only outputs missing or older than the input
    bool quiet = false;         // -q: failures and the summary only
    bool progress = false;      // the status line (standard error is a terminal)
    // --origin, --aspect; every TGA kind the reader decodes is opened.
    ConvertOptions convert = [] {
        ConvertOptions every_kind;
        every_kind.all_kinds = true;
        return every_kind;
    }();
    std::vector<std::string> paths;  // the PATHs, as given
};

// Reads the command line (arguments after the program's name). False, with
// the reason in *error, for a usage error.
bool batch_parse(int argc, char** argv, BatchOptions* options, std::string* error);

// Converts what the options name; the exit status. `stop` is the caller's:
// once it holds a signal's number no conversion starts, those in flight stop
// and remove their outputs, and the summary says so; the caller then ends
// the process as that signal.
int batch_run(const BatchOptions& options, const std::atomic<int>& stop);

}  // namespace tavrel
