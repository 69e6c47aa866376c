// Many images converted in one process through the conversion library:
//   many_images THREADS FILE.PIX...
// Each input FILE.PIX becomes FILE.eps, as the program names it; the
// threads take the next file in turn. Exits 1 when any conversion failed.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/convert/convert.h>

using namespace tavrel;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: many_images THREADS FILE.PIX...\n");
        return 2;
    }
    int thread_count = std::atoi(argv[1]);
    if (thread_count < 1) thread_count = 1;
    std::vector<std::string> inputs(argv + 2, argv + argc);
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    auto work = [&] {
        Conversion conversion;  // one record per thread, reused for every file
        for (std::size_t i; (i = next++) < inputs.size();) {
            const std::string& input = inputs[i];
            std::string output = input.substr(0, input.find('.')) + ".eps";
            if (convert_file(conversion, input.c_str(), output.c_str(), nullptr) != CONVERT_OK) {
                ++failures;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
    return failures == 0 ? 0 : 1;
}
