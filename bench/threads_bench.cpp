// The worker threads' costs that no test may time: how many threads a large
// conversion starts, and the processor time it spends while a slow reader
// holds its output back (waits that spin would cost a processor a worker).
//   threads_bench [SIDE]   a SIDE x SIDE 24-bit image (default 4096)
// Linux: threads are counted in /proc/self/task at the first row.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/base/processor.h>
#include <tavrel/convert/convert.h>

using namespace tavrel;

namespace {

int threads_now() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool write_image(const std::string& path, int side) {
    std::uint8_t header[18] = {0, 0, 2};
    header[12] = static_cast<std::uint8_t>(side & 0xFF);
    header[13] = static_cast<std::uint8_t>(side >> 8);
    header[14] = header[12];
    header[15] = header[13];
    header[16] = 24;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(header, 1, sizeof header, file) == sizeof header;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(side) * 3);
    for (int y = 0; written && y < side; ++y) {
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 7 + y);
        written = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    return std::fclose(file) == 0 && written;
}

struct Watch {
    int before = 0;
    int at_first_row = -1;
};

// One conversion: the threads it added at its first row, its wall and
// processor seconds.
void measure(const char* what, const std::string& input, const std::string& output, int threads) {
    Watch watch;
    watch.before = threads_now();
    ConvertHooks hooks;
    hooks.context = &watch;
    hooks.row = [](void* context, std::int32_t) {
        Watch& seen = *static_cast<Watch*>(context);
        if (seen.at_first_row < 0) seen.at_first_row = threads_now();
    };
    Conversion conversion;
    conversion.options.threads = threads;
    double cpu = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    ConvertStatus status = convert_file(conversion, input.c_str(), output.c_str(), &hooks);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = cpu_seconds() - cpu;
    std::printf("| %-34s | %7d | %7d | %8.3f | %8.3f | %5.2f | %s\n", what, threads,
                watch.at_first_row - watch.before, wall, cpu, cpu / wall,
                status == CONVERT_OK ? "" : convert_status_name(status));
}

// A FIFO whose reader takes 64 KiB every `pause` (about 32 MB/s at 2 ms).
class SlowReader {
  public:
    SlowReader(std::string path, std::chrono::microseconds pause) : path_(std::move(path)) {
        mkfifo(path_.c_str(), 0600);
        thread_ = std::thread([this, pause] {
            int fd = open(path_.c_str(), O_RDONLY);
            if (fd < 0) return;
            std::vector<char> buffer(64 * 1024);
            while (read(fd, buffer.data(), buffer.size()) > 0) std::this_thread::sleep_for(pause);
            close(fd);
        });
    }
    ~SlowReader() {
        thread_.join();
        unlink(path_.c_str());
    }

  private:
    std::string path_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    int side = argc > 1 ? std::atoi(argv[1]) : 4096;
    if (side < 1 || side > 65535) {
        std::fprintf(stderr, "usage: threads_bench [SIDE]\n");
        return 2;
    }
    char folder[] = "/tmp/tavrel-threads-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    std::string input = std::string(folder) + "/in.tga";
    std::string output = std::string(folder) + "/out.eps";
    if (!write_image(input, side)) return 1;
    std::printf("%d x %d, 24-bit, %d processors allowed\n\n", side, side, processor_count());
    std::printf("| %-34s | threads | started | wall (s) | CPU (s) | CPU/wall |\n", "conversion");
    std::printf("|%s|---------|---------|----------|---------|----------|\n",
                std::string(36, '-').c_str());
    for (int threads : {0, 1, 4}) measure("file to file", input, output, threads);
    unlink(output.c_str());
    for (int threads : {0, 4}) {
        SlowReader reader(output, std::chrono::microseconds(2000));
        measure("file to a slow reader (32 MB/s)", input, output, threads);
    }
    unlink(input.c_str());
    rmdir(folder);
    std::printf(
        "\nstarted: threads beside the caller's at the first row; CPU/wall well below "
        "the threads started\nwhile a slow reader holds the output back: the waits "
        "sleep, not spin.\n");
    return 0;
}
