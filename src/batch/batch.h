// tavrel-batch: every TGA image under the folders and among the files named,
// each into its EPS file, on several threads of one process, with progress
// on a terminal and a summary at the end.
//
//   tavrel-batch [OPTION]... PATH...
//   tavrel-batch [OPTION]... --files-from FILE [PATH]...
//
// The options (BATCH_OPTIONS, which the help is made of) have a short and a
// long form where both exist: -j N / --jobs=N, -o DIR / --output=DIR,
// -u / --update, -q / --quiet, -v / --verbose, -n / --dry-run, -0 / --null,
// --files-from=FILE, --origin, --aspect=N/D, -h / --help, --version. Short
// ones cluster (-qu, -j4, -uo DIR); a long one's value follows its '=' or
// comes as the next argument; "--" ends the options, so that a PATH may
// start with '-'.
//
// What is converted: each PATH is a file or a folder. Folders are searched
// through for regular files whose last extension is .pix, .tga or .bpx in any
// letter case (links to files followed, links to folders not, hidden files
// included; a link that leads nowhere or in a loop is reported and counted
// as failed); a file named directly must have one of those extensions too,
// but for .eps files (a shell's * names them), which are passed over. One
// file named twice for one output is converted once; two names of one file
// (hard or symbolic links) are two inputs, each with its own output.
// --files-from FILE reads more PATHs from FILE (standard input for "-"), one
// a line, or NUL-separated with -0 (as find -print0 gives); under -o such a
// name keeps its whole relative path below DIR. On Windows a drive alone
// ("C:") is its current folder, outputs that the system's case rule makes
// one file collide, and names kept for devices (CON, AUX, COM1...) are
// refused without being opened.
//
// Where the output goes: beside the input, its last extension replaced by
// .eps (scan.20190412.tga -> scan.20190412.eps); with -o DIR, under DIR at the
// input's path below the PATH it was found under, folders made as needed.
// Each file is byte for byte what `tavrel INPUT OUTPUT` writes. Inputs that
// would give one output are refused, all of them, before anything is written.
//
// Standard error: a line for each file refused or failed, "tavrel-batch:
// FILE: REASON" with tavrel's reasons; on a terminal a status line, redrawn
// at most ten times a second (the search's count first), cut to the
// terminal's width and redrawn when it changes; a line on the images
// painted in stored order though stored otherwise; the summary, last. -q
// keeps only the lines of the files not converted and the summary.
// Standard output: with -v a line for each file converted ("IN -> OUT") or
// skipped by -u ("IN: OUT is up to date"); -n (a dry run) writes nothing but
// these lines for what would be done, having read each image's header, so
// that the refusals a header shows are known (and reported as in a real run)
// while those of the pixel data and of the writing are not.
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
    "usage: tavrel-batch [OPTION]... PATH...\n"
    "       tavrel-batch [OPTION]... --files-from FILE [PATH]...\n"
    "Try 'tavrel-batch --help' for the options.\n";

constexpr int BATCH_DONE = 0;
constexpr int BATCH_SOME_FAILED = 1;
constexpr int BATCH_USAGE = 2;

// What the command line asks for: a run, or a text on standard output.
enum class BatchAsk { run, help, version };

struct BatchOptions {
    BatchAsk ask = BatchAsk::run;  // -h, --help; --version
    int jobs = 0;                  // 0: the processors this process may use
    std::string output_folder;     // -o; empty: beside each input
    bool update = false;           // -u: only outputs missing or older than the input
    bool quiet = false;            // -q: failures and the summary only
    bool verbose = false;          // -v: a line on standard output per file converted
    bool dry_run = false;          // -n: what would be done, nothing written
    std::string files_from;        // --files-from; "-": standard input
    bool null_separated = false;   // -0: the list's names end in NUL, not a line end
    bool progress = false;         // the status line (standard error is a terminal)
    // --origin, --aspect; every TGA kind the reader decodes is opened.
    ConvertOptions convert = [] {
        ConvertOptions every_kind;
        every_kind.all_kinds = true;
        return every_kind;
    }();
    std::vector<std::string> paths;  // the PATHs, as given
};

// One option of the command line. A value-taking option gets its text in
// apply; apply returns false with the reason in *error. `spelled` is the
// option as typed ("-j", "--jobs").
struct BatchOption {
    char short_name;        // 0: a long form only
    const char* long_name;  // without its "--"
    const char* value;      // the value's name in the help; null: takes none
    const char* help;
    bool (*apply)(BatchOptions* options, const char* spelled, const char* value,
                  std::string* error);
};
extern const BatchOption BATCH_OPTIONS[];
extern const int BATCH_OPTION_COUNT;

// Reads the command line (arguments after the program's name). False, with
// the reason in *error, for a usage error.
bool batch_parse(int argc, char** argv, BatchOptions* options, std::string* error);

// The texts of --help and --version.
std::string batch_help_text();
std::string batch_version_text();

// Converts what the options name; the exit status. `stop` is the caller's:
// once it holds a signal's number no conversion starts, those in flight stop
// and remove their outputs, and the summary says so; the caller then ends
// the process as that signal. `resized` (may be null), once the caller sets
// it to 1, has the status line redrawn at once for the terminal's new width.
int batch_run(const BatchOptions& options, const std::atomic<int>& stop, std::atomic<int>* resized);

}  // namespace tavrel
