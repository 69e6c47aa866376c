// A whole conversion of arbitrary bytes, half of them with the conversion's
// options, a third on worker threads, three in four with every TGA kind, two
// fifths in the compact forms (a seventh of those without the first look).
// Invariants: a complete EPS file (its header lines comments up to
// %%EndComments, no line over 255 characters, the box patched, the trailer
// in place) or no file at all; the input unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <tavrel/convert/convert.h>

using namespace tavrel;

namespace {

std::string directory;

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

void check_eps(const std::string& eps, int level) {
    bool compact = level != EPS_LEVEL_HEX;
    require(
        eps.rfind(compact ? "%!PS-Adobe-3.0 EPSF-3.0\r\n" : "%!PS-Adobe-2.0 EPSF-1.2 \r\n", 0) == 0,
        "first line");
    std::size_t end_comments =
        eps.find(compact ? "\r\n%%EndComments\r\n" : "\r\n%%EndComments \r\n");
    require(end_comments != std::string::npos, "end of comments");
    for (std::size_t start = 0; start < eps.size();) {
        std::size_t end = eps.find("\r\n", start);
        require(end != std::string::npos, "every line ends with CR LF");
        require(end - start <= 255, "line of at most 255 characters");
        if (start <= end_comments + 2) require(eps[start] == '%', "header lines are comments");
        start = end + 2;
    }
    require(eps.find("%%BoundingBox:" + std::string(33, ' ')) == std::string::npos, "box patched");
    std::string trailer =
        compact ? "grestore\r\nshowpage\r\n%%Trailer\r\n%%EOF\r\n" : "grestore \r\nshowpage\r\n";
    require(eps.size() >= trailer.size() &&
                eps.compare(eps.size() - trailer.size(), trailer.size(), trailer) == 0,
            "trailer");
    if (compact) {
        require(eps.find("%%HiResBoundingBox:" + std::string(33, ' ')) == std::string::npos,
                "exact box patched");
        // The data end before the program goes on, when there are data.
        std::size_t image = eps.find("\r\nimage\r\n");
        require(image == std::string::npos ||
                    eps.find("~>\r\ndata flushfile", image) != std::string::npos,
                "data ended");
    }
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
    Conversion conversion;  // an instance record, as a caller's program has it
    // Half the inputs with the origin honoured and an aspect of their own:
    // rows read from the last back, pixels mirrored, other page heights.
    if (size % 2 == 1) {
        conversion.options.honour_origin = true;
        conversion.options.aspect_numerator = static_cast<std::int16_t>(1 + size % 7);
        conversion.options.aspect_denominator = static_cast<std::int16_t>(1 + size % 5);
    }
    // A third with worker threads: a header that declares a large image over
    // a short file has its chunks fail on the workers.
    if (size % 3 == 0) conversion.options.threads = 3;
    // Three in four with every TGA kind opened: the colour-mapped, grey and
    // run-length decoders.
    conversion.options.all_kinds = size % 4 != 2;
    // A fifth of them in each compact form.
    if (size % 5 == 1) conversion.options.level = EPS_LEVEL_2;
    if (size % 5 == 2) conversion.options.level = EPS_LEVEL_3;
    // A seventh without the first look over the colours (DeviceRGB).
    if (size % 7 == 3) conversion.options.first_look = false;
    ConvertStatus status = convert_file(conversion, input.c_str(), output.c_str(), nullptr);
    require(status == CONVERT_OK || status == CONVERT_FAILED || conversion.failure.file == input,
            "status");
    char reason[256];
    require(status == CONVERT_OK || convert_failure_text(conversion, reason, sizeof reason)[0] != 0,
            "a reason for every failure");
    bool exists = access(output.c_str(), F_OK) == 0;
    require(exists == (status == CONVERT_OK), "complete file or none");
    if (exists) check_eps(read_all(output), conversion.options.level);
    require(read_all(input) == bytes, "input unchanged");
    unlink(output.c_str());
    return 0;
}
