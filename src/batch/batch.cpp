// tavrel-batch: the command line, the search, the plan (outputs, duplicates,
// collisions, up-to-date files), the conversions on worker threads, the
// status line and the summary.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <tavrel/base/file_io.h>
#include <tavrel/base/file_system.h>
#include <tavrel/base/processor.h>
#include <tavrel/batch/batch.h>
#include <tavrel/frontend/command_line.h>

namespace tavrel {

namespace {

// One input found, and what becomes of it.
struct Item {
    std::string input;   // as found: the PATH, then the path below it
    std::string output;  // as formed; the title line carries it
    std::int64_t size = 0;
    bool convert = true;  // false: refused or skipped while planning
};

// Standard error, one line at a time from any thread, the status line
// cleared before a line and redrawn by the next tick.
class Report {
  public:
    explicit Report(bool progress) : progress_(progress) {}
    void line(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock_);
        clear_status();
        std::fputs(("tavrel-batch: " + text + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
    void file(const std::string& name, const std::string& reason) { line(name + ": " + reason); }
    void status(const std::string& text) {
        if (!progress_) return;
        std::lock_guard<std::mutex> hold(lock_);
        clear_status();
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        shown_ = text.size();
    }
    void end_status() {
        std::lock_guard<std::mutex> hold(lock_);
        clear_status();
        std::fflush(stderr);
    }

  private:
    void clear_status() {
        if (shown_ == 0) return;
        std::fputc('\r', stderr);
        for (std::size_t i = 0; i < shown_; ++i) std::fputc(' ', stderr);
        std::fputc('\r', stderr);
        shown_ = 0;
    }
    std::mutex lock_;
    bool progress_;
    std::size_t shown_ = 0;
};

struct Counts {
    std::atomic<long> converted{0}, refused{0}, failed{0}, skipped{0}, stored_order{0};
    std::atomic<std::int64_t> bytes_done{0};
    std::atomic<long> done{0};  // items finished, however
};

bool is_separator(char c) {
    return c == '/' || c == FILE_SEPARATOR;
}

// Where the last component of a path starts.
std::size_t component_start(const std::string& path) {
    std::size_t at = path.size();
    while (at > 0 && !is_separator(path[at - 1])) --at;
    return at;
}

// The position of the last component's last '.', or npos.
std::size_t last_extension(const std::string& path) {
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < component_start(path)) return std::string::npos;
    return dot;
}

// tavrel's extensions, in any letter case, as the last extension.
bool is_image_name(const std::string& path) {
    std::size_t dot = last_extension(path);
    return dot != std::string::npos && is_image_extension(path.c_str() + dot) != 0;
}

std::string without_extension(const std::string& path) {
    return path.substr(0, last_extension(path));
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (is_separator(folder.back())) return folder + name;
    return folder + FILE_SEPARATOR + name;
}

std::string error_text(int error) {
    char buffer[256];
    return file_error_text(error, buffer, sizeof buffer);
}

// The key two outputs share when they are one file to the file system.
std::string output_key(const std::string& output) {
    std::string key = output;
    for (char& c : key) {
        if (c == FILE_SEPARATOR) c = '/';
        if (FILE_NAMES_IGNORE_CASE && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// The search: the images under folder (whose path below the PATH is
// `below`), in name order, links to folders not followed.
class Search {
  public:
    Search(const BatchOptions& options, Report& report, Counts& counts)
        : options_(options), report_(report), counts_(counts) {}
    std::vector<Item> items;

    void path(const std::string& path) {
        switch (file_kind_of(path.c_str())) {
            case FileKind::folder:
                folder(path, "");
                break;
            case FileKind::regular:
                if (!is_image_name(path)) {
                    refuse(path, "not a .pix, .tga or .bpx name");
                } else {
                    add(path, path.substr(component_start(path)));
                }
                break;
            case FileKind::missing:
                refuse(path, error_text(errno));
                break;
            case FileKind::other:  // a FIFO or a device named as an image: read as tavrel reads it
                if (!is_image_name(path)) {
                    refuse(path, "not a .pix, .tga or .bpx name");
                } else {
                    add(path, path.substr(component_start(path)));
                }
                break;
        }
    }

  private:
    void refuse(const std::string& name, const std::string& reason) {
        report_.file(name, reason);
        ++counts_.refused;
    }

    void folder(const std::string& path, const std::string& below) {
        std::vector<std::pair<std::string, FileKind>> entries;
        auto visit = [](void* context, const FolderEntry& entry) {
            static_cast<std::vector<std::pair<std::string, FileKind>>*>(context)->emplace_back(
                entry.name, entry.kind);
            return true;
        };
        if (!folder_list(path.c_str(), visit, &entries)) {
            report_.file(path, error_text(errno));
            ++counts_.failed;
            return;
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& [name, kind] : entries) {
            std::string child = joined(path, name);
            std::string child_below = below.empty() ? name : joined(below, name);
            if (kind == FileKind::folder) {
                folder(child, child_below);
            } else if (kind == FileKind::regular && is_image_name(name)) {
                add(child, child_below);
            }
        }
    }

    void add(const std::string& input, const std::string& below) {
        FileIdentity identity = file_identity_of_name(input.c_str());
        if (identity.known && !seen_.insert({identity.device, identity.inode}).second) return;
        Item item;
        item.input = input;
        item.output = options_.output_folder.empty()
                          ? without_extension(input) + ".eps"
                          : joined(options_.output_folder, without_extension(below) + ".eps");
        items.push_back(std::move(item));
    }

    const BatchOptions& options_;
    Report& report_;
    Counts& counts_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen_;
};

// Refuses every input of an output that more than one input would give,
// and skips (-u) those whose output is as new as the input.
void plan(std::vector<Item>& items, const BatchOptions& options, Report& report, Counts& counts) {
    std::map<std::string, std::vector<std::size_t>> by_output;
    for (std::size_t i = 0; i < items.size(); ++i)
        by_output[output_key(items[i].output)].push_back(i);
    for (const auto& [key, users] : by_output) {
        if (users.size() < 2) continue;
        for (std::size_t i : users) {
            std::size_t other = users[0] == i ? users[1] : users[0];
            report.file(items[i].input, "gives the same output as " + items[other].input + " (" +
                                            items[i].output + "): neither is converted");
            items[i].convert = false;
            ++counts.refused;
        }
    }
    for (Item& item : items) {
        std::int64_t input_time = 0, output_time = 0;
        if (item.convert && options.update &&
            file_modified_time(item.output.c_str(), &output_time) &&
            file_modified_time(item.input.c_str(), &input_time) && output_time >= input_time) {
            item.convert = false;
            ++counts.skipped;
        }
        if (item.convert && !file_size_of(item.input.c_str(), &item.size)) item.size = 0;
    }
}

// Makes the folders above path that are missing; false with errno.
bool make_parents(const std::string& path) {
    std::size_t end = component_start(path);
    if (end == 0) return true;
    std::string folder = path.substr(0, end - 1);
    if (folder.empty()) return true;
    FileKind kind = file_kind_of(folder.c_str());
    if (kind == FileKind::folder) return true;
    // A file in the folder's place: no folder can be made under it, as
    // mkdir says (not "File exists", which reads as the output's own).
    if (kind != FileKind::missing) {
        errno = ENOTDIR;
        return false;
    }
    if (!make_parents(folder)) return false;
    return folder_make(folder.c_str());
}

// The reason an image that tavrel paints in stored order is worth a line.
bool stored_otherwise(const Conversion& conversion) {
    return (conversion.reader.header.descriptor & (IMAGE_TOP_FIRST | IMAGE_RIGHT_TO_LEFT)) != 0;
}

struct Work {
    const std::vector<Item>& items;
    const BatchOptions& options;
    const std::atomic<int>& stop;
    Report& report;
    Counts& counts;
    std::atomic<std::size_t> next{0};
    FileIdentity console;  // standard output: never an output
};

bool proceed(void* context) {
    return static_cast<Work*>(context)->stop.load() == 0;
}

// One input: its conversion and what it counts as.
void convert_item(Work& work, Conversion& conversion, const Item& item) {
    Counts& counts = work.counts;
    if (!work.options.output_folder.empty() && !make_parents(item.output)) {
        work.report.file(item.output, "its folder cannot be made: " + error_text(errno));
        ++counts.failed;
        return;
    }
    if (same_file(file_identity_of_name(item.output.c_str()), work.console)) {
        work.report.file(item.output, "the output is standard output");
        ++counts.refused;
        return;
    }
    ConvertStatus status = convert_open(conversion, item.input.c_str());
    char reason[256];
    if (status != CONVERT_OK) {
        // Images tavrel refuses are refused here; a file that went, or that
        // could not be read, failed.
        bool refused = status != CONVERT_NO_MEMORY &&
                       (status != CONVERT_IO_FAILED || conversion.failure.error == 0);
        work.report.file(item.input, convert_failure_text(conversion, reason, sizeof reason));
        ++(refused ? counts.refused : counts.failed);
        convert_close(conversion);
        return;
    }
    ConvertHooks hooks;
    hooks.context = &work;
    hooks.proceed = proceed;
    status = convert_to(conversion, item.output.c_str(), &hooks);
    bool painted_as_stored = !conversion.options.honour_origin && stored_otherwise(conversion);
    convert_close(conversion);
    if (status == CONVERT_OK) {
        ++counts.converted;
        if (painted_as_stored) ++counts.stored_order;
        counts.bytes_done += item.size;
    } else if (work.stop.load() != 0) {
        // Stopped by the interrupt: the partial output is gone; not a failure.
    } else {
        const ConvertFailure& failure = conversion.failure;
        work.report.file(failure.file != nullptr ? failure.file : item.input,
                         convert_failure_text(conversion, reason, sizeof reason));
        ++(status == CONVERT_OUTPUT_IS_INPUT ? counts.refused : counts.failed);
    }
}

void worker(Work* work) {
    Conversion conversion;  // one per thread, reused for each of its files
    conversion.options = work->options.convert;
    // The conversions already run side by side, one a processor: each keeps
    // to its own thread.
    conversion.options.threads = THREADS_CALLER_ONLY;
    for (;;) {
        if (work->stop.load() != 0) return;
        std::size_t index = work->next.fetch_add(1);
        if (index >= work->items.size()) return;
        const Item& item = work->items[index];
        if (item.convert) convert_item(*work, conversion, item);
        ++work->counts.done;
    }
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 10 ? "%.2f s" : "%.0f s", seconds);
    return text;
}

bool parse_count(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

bool parse_aspect(const char* text, ConvertOptions* options) {
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) return false;
    std::string numerator(text, static_cast<std::size_t>(slash - text));
    long n = 0, d = 0;
    if (!parse_count(numerator.c_str(), 1, 32767, &n) || !parse_count(slash + 1, 1, 32767, &d)) {
        return false;
    }
    options->aspect_numerator = static_cast<std::int16_t>(n);
    options->aspect_denominator = static_cast<std::int16_t>(d);
    return true;
}

}  // namespace

bool batch_parse(int argc, char** argv, BatchOptions* options, std::string* error) {
    bool options_end = false;
    for (int i = 0; i < argc; ++i) {
        std::string argument = argv[i];
        if (options_end || argument.empty() || argument[0] != '-' || argument == "-") {
            options->paths.push_back(argument);
            continue;
        }
        auto value = [&](const char* option) -> const char* {
            if (argument.size() > 2 && argument[1] != '-') return argv[i] + 2;  // -j4
            if (i + 1 >= argc) {
                *error = std::string(option) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (argument == "--") {
            options_end = true;
        } else if (argument.rfind("-j", 0) == 0) {
            const char* text = value("-j");
            long jobs = 0;
            if (text == nullptr) return false;
            if (!parse_count(text, 1, 1024, &jobs)) {
                *error =
                    "-j needs a number of threads from 1 to 1024, not '" + std::string(text) + "'";
                return false;
            }
            options->jobs = static_cast<int>(jobs);
        } else if (argument.rfind("-o", 0) == 0) {
            const char* text = value("-o");
            if (text == nullptr) return false;
            if (*text == '\0') {
                *error = "-o needs a folder";
                return false;
            }
            options->output_folder = text;
        } else if (argument == "-u") {
            options->update = true;
        } else if (argument == "-q") {
            options->quiet = true;
        } else if (argument == "--origin") {
            options->convert.honour_origin = true;
        } else if (argument == "--aspect" || argument.rfind("--aspect=", 0) == 0) {
            const char* text = argument == "--aspect" ? (i + 1 < argc ? argv[++i] : nullptr)
                                                      : argv[i] + std::strlen("--aspect=");
            if (text == nullptr || !parse_aspect(text, &options->convert)) {
                *error =
                    "--aspect needs N/D, two whole numbers from 1 to 32767 (1/1: square pixels)";
                return false;
            }
        } else {
            *error = "unknown option " + argument;
            return false;
        }
    }
    if (options->paths.empty()) {
        *error = "no PATH given: name the images or folders to convert";
        return false;
    }
    return true;
}

int batch_run(const BatchOptions& options, const std::atomic<int>& stop) {
    auto start = std::chrono::steady_clock::now();
    Report report(options.progress && !options.quiet);
    Counts counts;
    Search search(options, report, counts);
    for (const std::string& path : options.paths) search.path(path);
    std::vector<Item>& items = search.items;
    plan(items, options, report, counts);

    Work work{items,
              options,
              stop,
              report,
              counts,
              {},
              file_identity_of_descriptor(FILE_STANDARD_OUTPUT)};
    std::size_t jobs = options.jobs > 0 ? static_cast<std::size_t>(options.jobs)
                                        : static_cast<std::size_t>(processor_count());
    jobs = std::max<std::size_t>(1, std::min(jobs, items.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs && !items.empty(); ++i) threads.emplace_back(worker, &work);
    std::int64_t total_bytes = 0;
    for (const Item& item : items) total_bytes += item.size;
    // The status line, until every worker is done.
    auto drawn = start;
    while (counts.done.load() < static_cast<long>(items.size()) && stop.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto now = std::chrono::steady_clock::now();
        if (now - drawn < std::chrono::milliseconds(100)) continue;
        drawn = now;
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double rate = elapsed > 0 ? static_cast<double>(counts.bytes_done.load()) / elapsed : 0;
        char text[160];
        std::int64_t left = total_bytes - counts.bytes_done.load();
        std::snprintf(text, sizeof text, "%ld/%zu done, %ld failed, %.1f MB/s, %s left",
                      counts.done.load(), items.size(),
                      counts.failed.load() + counts.refused.load(), rate / 1e6,
                      rate > 0 ? seconds_text(static_cast<double>(left) / rate).c_str() : "?");
        report.status(text);
    }
    for (std::thread& thread : threads) thread.join();
    report.end_status();

    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char summary[200];
    std::snprintf(
        summary, sizeof summary, "%s%ld converted, %ld refused, %ld failed, %ld skipped in %s",
        stop.load() != 0 ? "interrupted: " : "", counts.converted.load(), counts.refused.load(),
        counts.failed.load(), counts.skipped.load(), seconds_text(elapsed).c_str());
    report.line(summary);
    if (counts.stored_order.load() > 0 && !options.quiet) {
        report.line(std::to_string(counts.stored_order.load()) +
                    " stored top row first or right to left, painted in stored order (upside "
                    "down or mirrored); --origin paints them as they are meant");
    }
    if (stop.load() != 0) return 128 + stop.load();
    return counts.refused.load() + counts.failed.load() == 0 ? BATCH_DONE : BATCH_SOME_FAILED;
}

}  // namespace tavrel
