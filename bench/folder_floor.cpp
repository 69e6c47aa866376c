// The least a folder converter must do: for each input, read it whole,
// create its output and write as many bytes as its conversion's output,
// nothing computed, on THREADS threads that take the next file in turn.
//
//   folder_floor THREADS BYTES FILE...
//
// FILE.tga's output is FILE.eps, as tavrel-batch names it; every output
// gets BYTES bytes (the bench gives it a folder of images of one size).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: folder_floor THREADS BYTES FILE...\n");
        return 2;
    }
    int thread_count = std::atoi(argv[1]);
    if (thread_count < 1) thread_count = 1;
    std::size_t bytes = static_cast<std::size_t>(std::atoll(argv[2]));
    std::vector<std::string> inputs(argv + 3, argv + argc);
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    auto work = [&] {
        std::vector<char> input(128 * 1024);
        // Writes of at most 1 MiB, as the conversion's own.
        std::vector<char> output(bytes < (1u << 20) ? bytes : (1u << 20), 'A');
        for (std::size_t i; (i = next++) < inputs.size();) {
            const std::string& name = inputs[i];
            int in = open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) {
                ++failures;
                continue;
            }
            while (read(in, input.data(), input.size()) > 0) {
            }
            close(in);
            std::string eps = name.substr(0, name.rfind('.')) + ".eps";
            int out = open(eps.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (out < 0) {
                ++failures;
                continue;
            }
            for (std::size_t done = 0; done < bytes;) {
                std::size_t part = bytes - done < output.size() ? bytes - done : output.size();
                ssize_t wrote = write(out, output.data(), part);
                if (wrote <= 0) {
                    ++failures;
                    break;
                }
                done += static_cast<std::size_t>(wrote);
            }
            if (close(out) != 0) ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
    return failures == 0 ? 0 : 1;
}
