// A whole conversion of arbitrary bytes. Invariants: a complete EPS file (its
// header lines comments up to %%EndComments, no line over 255 characters, the
// box patched, the trailer in place) or no file at all; the input unchanged.
#include <tavrel/frontend/command_line.h>
#include <tavrel/frontend/console.h>
#include <tavrel/text/text_stream.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string directory;

std::int64_t discard(void*, const TextPart* parts, int count) {
    std::int64_t total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<std::int64_t>(parts[i].size);
    return total;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void check_eps(const std::string& eps) {
    require(eps.rfind("%!PS-Adobe-2.0 EPSF-1.2 \r\n", 0) == 0, "first line");
    std::size_t end_comments = eps.find("\r\n%%EndComments \r\n");
    require(end_comments != std::string::npos, "end of comments");
    for (std::size_t start = 0; start < eps.size();) {
        std::size_t end = eps.find("\r\n", start);
        require(end != std::string::npos, "every line ends with CR LF");
        require(end - start <= 255, "line of at most 255 characters");
        if (start <= end_comments + 2) require(eps[start] == '%', "header lines are comments");
        start = end + 2;
    }
    require(eps.find("%%BoundingBox:" + std::string(33, ' ')) == std::string::npos, "box patched");
    require(eps.size() >= 21 && eps.compare(eps.size() - 21, 21, "grestore \r\nshowpage\r\n") == 0,
            "trailer");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Memory-backed files where there are any: the fuzzer writes one per run.
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/tavrel-fuzz-XXXXXX";
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    std::atexit([] {
        unlink((directory + "/in.pix").c_str());
        unlink((directory + "/out.eps").c_str());
        rmdir(directory.c_str());
    });
    directory = made;
    TextStream& console_stream = console();
    (void)text_close(console_stream);
    TextSink sink;
    sink.write = discard;
    if (text_open_sink(console_stream, sink) != STATUS_OK) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input = directory + "/in.pix";
    std::string output = directory + "/out.eps";
    std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string arguments[3] = {"tavrel", input, output};
    char* argv[3] = {arguments[0].data(), arguments[1].data(), arguments[2].data()};
    int status = tavrel_main(3, argv);
    require(status == EXIT_CONVERTED || status == EXIT_CONVERSION_FAILED ||
                status == EXIT_UNABLE_TO_PROCESS,
            "exit status");
    bool exists = access(output.c_str(), F_OK) == 0;
    require(exists == (status == EXIT_CONVERTED), "complete file or none");
    if (exists) check_eps(read_all(output));
    require(read_all(input) == bytes, "input unchanged");
    unlink(output.c_str());
    return 0;
}
