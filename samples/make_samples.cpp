// Writes tavrel's sample images.
//
//   make_samples DIR                      DIR/SUNSET.PIX (512 x 400, 16-bit test
//                                         pattern) and DIR/photo.pix (3 x 2, 24-bit)
//   make_samples image W H BITS FILE      a W x H test pattern of 16, 24 or 32 bits
//
// The images are uncompressed true-colour TGA files without an ID field or a
// colour map, rows stored bottom-up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rgb {
    unsigned red, green, blue;
};

// A colourful pattern: hue bars across, a brightness ramp up, a checker inset.
Rgb pattern(unsigned x, unsigned y, unsigned width, unsigned height) {
    unsigned bar = x * 6 / (width ? width : 1);
    unsigned ramp = height > 1 ? y * 255 / (height - 1) : 255;
    static const Rgb bars[6] = {{255, 0, 0},   {255, 255, 0}, {0, 255, 0},
                                {0, 255, 255}, {0, 0, 255},   {255, 0, 255}};
    Rgb colour = bars[bar % 6];
    colour.red = colour.red * ramp / 255;
    colour.green = colour.green * ramp / 255;
    colour.blue = colour.blue * ramp / 255;
    bool inset = x > width / 3 && x < 2 * width / 3 && y > height / 3 && y < 2 * height / 3;
    if (inset && ((x / 16 + y / 16) % 2 == 0))
        colour = {255 - colour.red, 255 - colour.green, 255 - colour.blue};
    return colour;
}

void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

std::vector<std::uint8_t> header(unsigned width, unsigned height, unsigned bits) {
    std::vector<std::uint8_t> out = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put16(out, width);
    put16(out, height);
    out.push_back(static_cast<std::uint8_t>(bits));
    out.push_back(bits == 32 ? 8 : 0);
    return out;
}

void put_pixel(std::vector<std::uint8_t>& out, Rgb c, unsigned bits) {
    if (bits == 16) {
        put16(out, ((c.red >> 3) << 10) | ((c.green >> 3) << 5) | (c.blue >> 3));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(c.blue));
    out.push_back(static_cast<std::uint8_t>(c.green));
    out.push_back(static_cast<std::uint8_t>(c.red));
    if (bits == 32) out.push_back(255);
}

bool write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

// Streams the pattern row by row so that large images need no large buffer.
bool write_pattern(const std::string& name, unsigned width, unsigned height, unsigned bits) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) return false;
    std::vector<std::uint8_t> bytes = header(width, height, bits);
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    for (unsigned y = 0; y < height && ok; ++y) {
        bytes.clear();
        for (unsigned x = 0; x < width; ++x) put_pixel(bytes, pattern(x, y, width, height), bits);
        ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "image") == 0) {
        unsigned width = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        unsigned height = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
        unsigned bits = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
        if (width > 65535 || height > 65535 || (bits != 16 && bits != 24 && bits != 32)) {
            std::fprintf(stderr, "make_samples: W and H up to 65535, BITS 16, 24 or 32\n");
            return 2;
        }
        return write_pattern(argv[5], width, height, bits) ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_samples DIR | make_samples image W H BITS FILE\n");
        return 2;
    }
    std::string dir = argv[1];
    if (!write_pattern(dir + "/SUNSET.PIX", 512, 400, 16)) return 1;
    // photo.pix: first stored row red, green, blue; second white, grey, black.
    std::vector<std::uint8_t> photo = header(3, 2, 24);
    const Rgb pixels[6] = {{255, 0, 0},     {0, 255, 0},     {0, 0, 255},
                           {255, 255, 255}, {128, 128, 128}, {0, 0, 0}};
    for (const Rgb& pixel : pixels) put_pixel(photo, pixel, 24);
    if (!write_file(dir + "/photo.pix", photo)) return 1;
    return 0;
}
