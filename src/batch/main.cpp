// tavrel-batch [OPTIONS] PATH...: converts the TGA images under the folders
// and among the files named, on every processor.
#include <atomic>
#include <cstdio>
#include <string>

#include <tavrel/base/file_io.h>
#include <tavrel/batch/batch.h>
#include <tavrel/program/interrupts.h>
#include <tavrel/program/process.h>

int main(int argc, char** argv) {
    // Process-wide state belongs here: the interrupts and the console.
    static std::atomic<int> stop{0};
    static std::atomic<int> resized{0};
    tavrel::install_stop_flag(&stop, &resized);
    tavrel::program_binary_console();  // line ends as written, on Windows too
    int count = 0;
    char** arguments = tavrel::program_arguments(argc, argv, &count);
    tavrel::BatchOptions options;
    std::string error;
    if (!tavrel::batch_parse(count - 1, arguments + 1, &options, &error)) {
        std::fprintf(stderr, "tavrel-batch: %s\n%s", error.c_str(), tavrel::BATCH_USAGE_TEXT);
        return tavrel::BATCH_USAGE;
    }
    if (options.ask != tavrel::BatchAsk::run) {
        std::string text = options.ask == tavrel::BatchAsk::help ? tavrel::batch_help_text()
                                                                 : tavrel::batch_version_text();
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? tavrel::BATCH_DONE
                                                                : tavrel::BATCH_SOME_FAILED;
    }
    options.progress = tavrel::file_is_terminal(2);
    int status = tavrel::batch_run(options, stop, &resized);
    std::fflush(stdout);
    std::fflush(stderr);
    if (status > 128) tavrel::end_by_signal(status - 128);
    return status;
}
