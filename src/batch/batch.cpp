// tavrel-batch's run: the search, the plan (outputs, names of one file,
// collisions, up-to-date files), the conversions on worker threads, the
// status line and the summary.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <tavrel/base/file_io.h>
#include <tavrel/base/file_system.h>
#include <tavrel/base/processor.h>
#include <tavrel/base/threads.h>
#include <tavrel/batch/batch.h>
#include <tavrel/program/image_name.h>

namespace tavrel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto STATUS_EVERY = std::chrono::milliseconds(100);

// One input found, and what becomes of it.
struct Item {
    std::string input;   // as found: the PATH, then the path below it
    std::string output;  // as formed; the title line carries it
    FileIdentity identity;
    std::int64_t size = 0;
    bool convert = true;  // false: refused, skipped or named twice while planning
};

// Standard error, one line at a time from any thread, the status line
// cleared before a line and redrawn by the next tick; standard output for
// the lines of -v and -n.
class Report {
  public:
    explicit Report(bool progress) : progress_(progress) {}
    void line(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock_);
        std::fputs((clearing() + "tavrel-batch: " + text + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
    void file(const std::string& name, const std::string& reason) { line(name + ": " + reason); }
    void out(const std::string& text) {
        std::lock_guard<std::mutex> hold(lock_);
        std::fputs(clearing().c_str(), stderr);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    bool progress() const { return progress_; }
    // The status line, cut to the terminal's width less one column (a line
    // that reaches the last column wraps on some terminals).
    void status(std::string text) {
        if (!progress_) return;
        std::lock_guard<std::mutex> hold(lock_);
        std::string clear = clearing();
        int columns = file_terminal_columns(2);
        if (columns > 1 && text.size() >= static_cast<std::size_t>(columns)) {
            text.resize(static_cast<std::size_t>(columns - 1));
        }
        std::fputs((clear + text).c_str(), stderr);
        std::fflush(stderr);
        shown_ = text.size();
    }
    void end_status() {
        std::lock_guard<std::mutex> hold(lock_);
        std::fputs(clearing().c_str(), stderr);
        std::fflush(stderr);
    }

  private:
    // What clears the status line: blanks over what is shown, as much as the
    // width now holds. Written with what follows in one write (standard
    // error is unbuffered): no flicker, and no packet a character to a
    // terminal across a network.
    std::string clearing() {
        if (shown_ == 0) return "";
        int columns = file_terminal_columns(2);
        std::size_t blanks = shown_;
        if (columns > 1) blanks = std::min(blanks, static_cast<std::size_t>(columns - 1));
        shown_ = 0;
        std::string clear(blanks + 2, ' ');
        clear.front() = '\r';
        clear.back() = '\r';
        return clear;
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

// The length of a DOS drive prefix ("C:") that starts path, or 0.
std::size_t drive_prefix(const std::string& path) {
    if (!FILE_NAMES_DOS || path.size() < 2 || path[1] != ':') return 0;
    char c = static_cast<char>(path[0] | 0x20);
    return c >= 'a' && c <= 'z' ? 2 : 0;
}

// Where the last component of a path starts (after a drive prefix too:
// "C:a.tga" is a.tga in drive C's current folder).
std::size_t component_start(const std::string& path) {
    std::size_t at = path.size();
    std::size_t drive = drive_prefix(path);
    while (at > drive && !is_separator(path[at - 1])) --at;
    return at;
}

// The length of the root a path starts with, which no folder is made of:
// a slash on POSIX; on Windows a drive (C: or C:\), a share
// (\\server\share\) or either in the long form (\\?\C:\ and
// \\?\UNC\server\share\, three components after the prefix).
std::size_t root_length(const std::string& path) {
    if (!FILE_NAMES_DOS) return !path.empty() && path[0] == '/' ? 1 : 0;
    std::size_t at = 0;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        at = 2;
        if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
            at = 4;
            if (drive_prefix(path.substr(at)) == 0) {
                for (int parts = 0; parts < 3 && at < path.size(); ++parts) {
                    while (at < path.size() && !is_separator(path[at])) ++at;
                    if (at < path.size()) ++at;
                }
                return at;
            }
        } else {
            for (int parts = 0; parts < 2 && at < path.size(); ++parts) {
                while (at < path.size() && !is_separator(path[at])) ++at;
                if (at < path.size()) ++at;
            }
            return at;
        }
    }
    at += drive_prefix(path.substr(at));
    if (at < path.size() && is_separator(path[at])) ++at;
    return at;
}

// A name DOS keeps for a device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with
// any extension), which the system opens as the device whatever folder it
// is in; the reserved word, or empty.
std::string device_name(const std::string& path) {
    if (!FILE_NAMES_DOS) return "";
    std::string base = path.substr(component_start(path));
    base = base.substr(0, base.find('.'));
    while (!base.empty() && (base.back() == ' ')) base.pop_back();
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return base;
    bool numbered = base.size() >= 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0);
    std::string number = numbered ? base.substr(3) : "";
    if ((number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
        number == "\xC2\xB2" || number == "\xC2\xB3") {
        return base;
    }
    return "";
}

// The batch's own rule: the extension is the last component's last '.' on.
std::size_t last_extension(const std::string& path) {
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < component_start(path)) return std::string::npos;
    return dot;
}

bool is_image_name(const std::string& path) {
    std::size_t dot = last_extension(path);
    return dot != std::string::npos && is_image_extension(path.c_str() + dot) != 0;
}

// An output of an earlier run, as a shell's * names it: passed over.
bool is_eps_name(const std::string& path) {
    std::size_t dot = last_extension(path);
    if (dot == std::string::npos || path.size() - dot != 4) return false;
    std::string extension = path.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension == ".eps";
}

std::string without_extension(const std::string& path) {
    return path.substr(0, last_extension(path));
}

std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.size() == drive_prefix(folder)) return folder + name;
    if (is_separator(folder.back())) return folder + name;
    return folder + FILE_SEPARATOR + name;
}

std::string error_text(int error) {
    char buffer[256];
    return file_error_text(error, buffer, sizeof buffer);
}

// A listed name as a path below -o DIR: leading separators and "."
// components left out; empty when it climbs out with "..".
std::string below_of_listed(const std::string& name) {
    std::string below;
    std::size_t at = 0;
    while (at < name.size()) {
        std::size_t end = at;
        while (end < name.size() && !is_separator(name[end])) ++end;
        std::string part = name.substr(at, end - at);
        if (part == "..") return "";
        if (!part.empty() && part != ".") below = joined(below, part);
        at = end + 1;
    }
    return below;
}

// The key two outputs share when they are one file to the file system: the
// identity of the folder it is in where that exists, else the folder's
// spelling with "." components and doubled separators left out; then the
// name (ASCII letters folded where the file system ignores case).
// (`folders` keeps each folder's part, asked once.)
std::string output_key(const std::string& output, std::map<std::string, std::string>& folders) {
    std::size_t start = component_start(output);
    std::string folder = output.substr(0, start);
    auto [known, added] = folders.try_emplace(folder);
    if (added) {
        FileIdentity identity = file_identity_of_name(folder.empty() ? "." : folder.c_str());
        if (identity.known) {
            known->second =
                std::to_string(identity.device) + ":" + std::to_string(identity.inode) + "/";
        } else {
            known->second = below_of_listed(folder) + "/";
            if (!folder.empty() && is_separator(folder[0])) known->second = "/" + known->second;
        }
    }
    std::string key = known->second + output.substr(start);
    if (!FILE_NAMES_IGNORE_CASE) return key;
    std::string folded(key.size() * 2 + 16, '\0');
    if (file_name_fold(key.c_str(), folded.data(), folded.size())) return folded.c_str();
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

// Reads the names of a --files-from list, calling take for each; false
// with errno when the list cannot be read.
template <typename Take>
bool read_list(const std::string& list, char end_of_name, Take take) {
    int fd = list == "-" ? 0 : file_open_read(list.c_str());
    if (fd < 0) return false;
    std::string name;
    char block[4096];
    std::int64_t got = 0;
    while ((got = file_read(fd, block, sizeof block)) > 0) {
        for (std::int64_t i = 0; i < got; ++i) {
            if (block[i] != end_of_name) {
                name += block[i];
            } else if (!name.empty()) {
                take(name);
                name.clear();
            }
        }
    }
    int error = errno;
    if (!name.empty()) take(name);
    if (fd != 0) (void)file_close(fd);
    errno = error;
    return got == 0;
}

// The search: the images under the PATHs, each folder in name order, links
// to folders not followed; on a terminal the status line counts them.
class Search {
  public:
    Search(const BatchOptions& options, Report& report, Counts& counts)
        : options_(options), report_(report), counts_(counts) {}
    std::vector<Item> items;

    // A PATH of the command line: a file's place below -o is its name.
    void path(const std::string& path) { named(path, "", false); }

    void listed(const std::string& name) {
        std::string below = below_of_listed(name);
        if (below.empty() && !options_.output_folder.empty()) {
            refuse(name, "a listed name that climbs out with '..' has no place under " +
                             options_.output_folder);
            return;
        }
        named(name, below, true);
    }

  private:
    void named(const std::string& path, const std::string& below, bool listed) {
        if (is_device(path)) return;
        std::string place = listed ? below : path.substr(component_start(path));
        switch (file_kind_of(path.c_str())) {
            case FileKind::folder:
                folder(path, listed ? below : "");
                break;
            case FileKind::missing:
                refuse(path, error_text(errno));
                break;
            case FileKind::regular:
            case FileKind::other:  // a FIFO or a device named as an image: read as tavrel reads it
                if (is_image_name(path)) {
                    add(path, place);
                } else if (!is_eps_name(path)) {
                    refuse(path, "not a .pix, .tga or .bpx name");
                }
                break;
        }
    }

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
            std::string child_below = joined(below, name);
            if (kind == FileKind::folder) {
                folder(child, child_below);
            } else if (kind == FileKind::regular && is_image_name(name)) {
                add(child, child_below);
            } else if (is_image_name(name)) {
                entry_not_regular(child);
            }
        }
    }

    // An entry with an image's name that is no regular file: a link that
    // leads nowhere or in a loop fails, as find reports it; a device, FIFO
    // or socket is refused (a search never waits on one); a link to a folder
    // is passed over, as links to folders are.
    void entry_not_regular(const std::string& child) {
        FileKind kind = file_kind_of(child.c_str());
        if (kind == FileKind::missing) {
            report_.file(child, error_text(errno));
            ++counts_.failed;
        } else if (kind == FileKind::other) {
            refuse(child, "not a regular file; name it to read it");
        } else if (kind == FileKind::regular) {
            add(child, child.substr(component_start(child)));
        }
    }

    // Refuses a name the system would open as a device (a serial port
    // waits for ever): never opened.
    bool is_device(const std::string& path) {
        std::string device = device_name(path);
        if (device.empty()) return false;
        refuse(path,
               "a name Windows keeps for the device " + device +
                   ", which it would open instead of the file; rename the file to convert it");
        return true;
    }

    void add(const std::string& input, const std::string& below) {
        if (is_device(input)) return;
        Item item;
        item.input = input;
        item.identity = file_identity_of_name(input.c_str());
        item.output = options_.output_folder.empty()
                          ? without_extension(input) + ".eps"
                          : joined(options_.output_folder, without_extension(below) + ".eps");
        items.push_back(std::move(item));
        tick();
    }

    void tick() {
        if (!report_.progress()) return;
        auto now = Clock::now();
        if (now - drawn_ < STATUS_EVERY) return;
        drawn_ = now;
        report_.status(std::to_string(items.size()) + " found, searching");
    }

    const BatchOptions& options_;
    Report& report_;
    Counts& counts_;
    Clock::time_point drawn_{};
};

// Of the inputs that give one output: names of one file are one input
// (the first); names of different files are all refused.
void plan_outputs(std::vector<Item>& items, Report& report, Counts& counts) {
    std::map<std::string, std::vector<std::size_t>> by_output;
    std::map<std::string, std::string> folders;
    for (std::size_t i = 0; i < items.size(); ++i)
        by_output[output_key(items[i].output, folders)].push_back(i);
    for (auto& [key, users] : by_output) {
        std::vector<std::size_t> distinct;
        for (std::size_t i : users) {
            bool again = std::any_of(distinct.begin(), distinct.end(), [&](std::size_t d) {
                return items[d].identity.known && same_file(items[d].identity, items[i].identity);
            });
            if (again) {
                items[i].convert = false;  // named twice: converted once
                ++counts.done;
            } else {
                distinct.push_back(i);
            }
        }
        if (distinct.size() < 2) continue;
        for (std::size_t i : distinct) {
            std::size_t other = distinct[0] == i ? distinct[1] : distinct[0];
            report.file(items[i].input, "gives the same output as " + items[other].input + " (" +
                                            items[i].output + "): neither is converted");
            items[i].convert = false;
            ++counts.refused;
            ++counts.done;
        }
    }
}

// Skips (-u) the inputs whose output is as new as the input; the sizes of
// the rest, for the status line.
void plan_updates(std::vector<Item>& items, const BatchOptions& options, Report& report,
                  Counts& counts) {
    for (Item& item : items) {
        std::int64_t input_time = 0, output_time = 0;
        if (item.convert && options.update &&
            file_modified_time(item.output.c_str(), &output_time) &&
            file_modified_time(item.input.c_str(), &input_time) && output_time >= input_time) {
            item.convert = false;
            ++counts.skipped;
            ++counts.done;
            if (options.verbose || options.dry_run) {
                report.out(item.input + ": " + item.output + " is up to date");
            }
        }
        if (item.convert && !file_size_of(item.input.c_str(), &item.size)) item.size = 0;
    }
}

// Makes the folders above path that are missing; false with errno.
bool make_parents(const std::string& path) {
    std::size_t end = component_start(path);
    if (end <= root_length(path)) return true;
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

// The image opened and its header read; false when refused or failed (so
// counted). A dry run ends here.
bool open_item(Work& work, Conversion& conversion, const Item& item) {
    if (same_file(file_identity_of_name(item.output.c_str()), work.console)) {
        work.report.file(item.output, "the output is standard output");
        ++work.counts.refused;
        return false;
    }
    ConvertStatus status = convert_open(conversion, item.input.c_str());
    if (status == CONVERT_OK) return true;
    // Images tavrel refuses are refused here; a file that went, or that
    // could not be read, failed.
    bool refused = status != CONVERT_NO_MEMORY &&
                   (status != CONVERT_IO_FAILED || conversion.failure.error == 0);
    char reason[256];
    work.report.file(item.input, convert_failure_text(conversion, reason, sizeof reason));
    ++(refused ? work.counts.refused : work.counts.failed);
    convert_close(conversion);
    return false;
}

// One input: its conversion and what it counts as.
void convert_item(Work& work, Conversion& conversion, const Item& item) {
    Counts& counts = work.counts;
    if (!work.options.dry_run && !work.options.output_folder.empty() &&
        !make_parents(item.output)) {
        work.report.file(item.output, "its folder cannot be made: " + error_text(errno));
        ++counts.failed;
        return;
    }
    if (!open_item(work, conversion, item)) return;
    if (work.options.dry_run) {
        convert_close(conversion);
        work.report.out(item.input + " -> " + item.output);
        ++counts.converted;
        return;
    }
    ConvertHooks hooks;
    hooks.context = &work;
    hooks.proceed = proceed;
    ConvertStatus status = convert_to(conversion, item.output.c_str(), &hooks);
    bool painted_as_stored = !conversion.options.honour_origin && stored_otherwise(conversion);
    convert_close(conversion);
    if (status == CONVERT_OK) {
        ++counts.converted;
        if (painted_as_stored) ++counts.stored_order;
        counts.bytes_done += item.size;
        if (work.options.verbose) work.report.out(item.input + " -> " + item.output);
    } else if (work.stop.load() != 0) {
        // Stopped by the interrupt: the partial output is gone; not a failure.
    } else {
        const ConvertFailure& failure = conversion.failure;
        char reason[256];
        work.report.file(failure.file != nullptr ? failure.file : item.input,
                         convert_failure_text(conversion, reason, sizeof reason));
        ++(status == CONVERT_OUTPUT_IS_INPUT ? counts.refused : counts.failed);
    }
}

void worker(void* context, int) {
    Work& work = *static_cast<Work*>(context);
    Conversion conversion;  // one per thread, reused for its files
    conversion.options = work.options.convert;
    // The conversions already run side by side, one a processor: each keeps
    // to its own thread.
    conversion.options.threads = THREADS_CALLER_ONLY;
    for (;;) {
        if (work.stop.load() != 0) return;
        std::size_t index = work.next.fetch_add(1);
        if (index >= work.items.size()) return;
        const Item& item = work.items[index];
        if (!item.convert) continue;  // counted as done while planning
        convert_item(work, conversion, item);
        ++work.counts.done;
    }
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 10 ? "%.2f s" : "%.0f s", seconds);
    return text;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string status_text(const Counts& counts, std::size_t items, std::int64_t total_bytes,
                        double elapsed) {
    double rate = elapsed > 0 ? static_cast<double>(counts.bytes_done.load()) / elapsed : 0;
    std::int64_t left = total_bytes - counts.bytes_done.load();
    char text[160];
    std::snprintf(text, sizeof text, "%ld/%zu done, %ld failed, %.1f MB/s, %s left",
                  counts.done.load(), items, counts.failed.load() + counts.refused.load(),
                  rate / 1e6,
                  rate > 0 ? seconds_text(static_cast<double>(left) / rate).c_str() : "?");
    return text;
}

// The worker threads, in groups of the thread seam's size, until every
// item is done; the caller's thread draws the status line meanwhile (and
// only then polls), or converts by itself when no thread can be had.
void convert_all(Work& work, const std::atomic<int>& stop, std::atomic<int>* resized,
                 Clock::time_point start) {
    std::size_t size = work.items.size();
    std::size_t jobs = work.options.jobs > 0 ? static_cast<std::size_t>(work.options.jobs)
                                             : static_cast<std::size_t>(processor_count());
    jobs = std::max<std::size_t>(1, std::min(jobs, size));
    // The rate, and so the time left, counts from here: not the search's
    // time, which can be a third of the run on a cold cache.
    auto converting = Clock::now();
    std::vector<std::unique_ptr<WorkerThreads>> groups;
    int started = 0;
    for (std::size_t left = size == 0 ? 0 : jobs; left > 0;) {
        int count = static_cast<int>(std::min<std::size_t>(left, WORKERS_MOST));
        groups.push_back(std::make_unique<WorkerThreads>());
        int got = workers_start(*groups.back(), count, worker, &work);
        started += got;
        if (got < count) break;
        left -= static_cast<std::size_t>(count);
    }
    if (started == 0 && size > 0) worker(&work, 0);
    if (work.report.progress()) {
        std::int64_t total_bytes = 0;
        for (const Item& item : work.items) total_bytes += item.size;
        auto drawn = start;
        while (work.counts.done.load() < static_cast<long>(size) && stop.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            bool resize = resized != nullptr && resized->load() != 0;
            if (!resize && Clock::now() - drawn < STATUS_EVERY) continue;
            drawn = Clock::now();
            if (resized != nullptr) resized->store(0);
            work.report.status(
                status_text(work.counts, size, total_bytes, seconds_since(converting)));
        }
    }
    for (auto& group : groups) workers_join(*group);
    work.report.end_status();
}

// The last lines: the images painted in stored order, then the summary.
int finish(const BatchOptions& options, const std::atomic<int>& stop, Report& report,
           const Counts& counts, Clock::time_point start) {
    if (counts.stored_order.load() > 0 && !options.quiet) {
        report.line(std::to_string(counts.stored_order.load()) +
                    " stored top row first or right to left, painted in stored order (upside "
                    "down or mirrored); --origin paints them as they are meant");
    }
    char summary[240];
    std::snprintf(summary, sizeof summary, "%s%ld %s, %ld refused, %ld failed, %ld skipped in %s",
                  stop.load() != 0  ? "interrupted: "
                  : options.dry_run ? "dry run: "
                                    : "",
                  counts.converted.load(), options.dry_run ? "to convert" : "converted",
                  counts.refused.load(), counts.failed.load(), counts.skipped.load(),
                  seconds_text(seconds_since(start)).c_str());
    report.line(summary);
    if (stop.load() != 0) return 128 + stop.load();
    return counts.refused.load() + counts.failed.load() == 0 ? BATCH_DONE : BATCH_SOME_FAILED;
}

}  // namespace

int batch_run(const BatchOptions& options, const std::atomic<int>& stop,
              std::atomic<int>* resized) {
    auto start = Clock::now();
    Report report(options.progress && !options.quiet);
    Counts counts;
    Search search(options, report, counts);
    for (const std::string& path : options.paths) search.path(path);
    if (!options.files_from.empty() &&
        !read_list(options.files_from, options.null_separated ? '\0' : '\n',
                   [&](const std::string& name) { search.listed(name); })) {
        report.file(options.files_from, error_text(errno));
        ++counts.failed;
    }
    std::vector<Item>& items = search.items;
    plan_outputs(items, report, counts);
    plan_updates(items, options, report, counts);
    Work work{items,
              options,
              stop,
              report,
              counts,
              {},
              file_identity_of_descriptor(FILE_STANDARD_OUTPUT)};
    if (stop.load() == 0) convert_all(work, stop, resized, start);
    return finish(options, stop, report, counts, start);
}

}  // namespace tavrel
