// The encoders behind PostScript's decode filters, as stages that pass their
// output down a chain, each in constant memory:
//
//   bytes -> RunLengthEncoder or FlateEncoder -> Ascii85Encoder -> TextStream
//
// RunLengthDecode's format: a length byte n of 0..127 is followed by n + 1
// bytes taken as they are; n of 129..255 by one byte repeated 257 - n times;
// 128 ends the data. FlateDecode's: a zlib stream (RFC 1950), written by the
// system's zlib. ASCII85Decode's: each group of 4 bytes, high byte first, as
// 5 base-85 digits '!' (0) to 'u' (84), a group of four zeros as 'z'; a last
// group of 1..3 bytes padded with zeros and written as its first 1..4
// digits; "~>" ends the data.
//
// Each stage's write and finish return STATUS_IO_FAILED once a stage below
// failed, and then again on every later call. A stage is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tavrel/base/status.h>
#include <tavrel/text/text_stream.h>

#pragma push_macro("Status")
#undef Status
namespace tavrel {

// Characters of an ASCII85 line before its CR LF: 255 with it, the longest
// line DSC readers take.
constexpr int ASCII85_LINE_CHARS = 253;

// Where a stage's output goes.
struct ByteOutput {
    void* context = nullptr;
    Status (*write)(void* context, const std::uint8_t* data, std::size_t size) = nullptr;
};

// ASCII85 text into a stream, in lines of at most ASCII85_LINE_CHARS
// characters ended CR LF. No line starts with '%': where one would, it starts
// with a blank (which the decoder skips), so that no data line reads as a
// comment to a program that scans the file's comments.
class Ascii85Encoder {
  public:
    explicit Ascii85Encoder(TextStream& stream) : stream_(stream) {}
    Status write(const std::uint8_t* data, std::size_t size);
    // The last group, "~>" and a line end.
    Status finish();
    // This stage as the output of another.
    ByteOutput output();

  private:
    void put(char c);
    void put_group(const std::uint8_t group[4], int digits);
    Status flush();

    TextStream& stream_;
    std::uint8_t group_[4] = {};
    int grouped_ = 0;
    int column_ = 0;
    bool failed_ = false;
    char text_[4096] = {};
    std::size_t used_ = 0;
};

// RunLengthDecode's format. A run of three or more equal bytes is a repeat;
// so is a run of two that no literal bytes precede; every other byte goes
// into literal blocks of up to 128.
class RunLengthEncoder {
  public:
    explicit RunLengthEncoder(ByteOutput out) : out_(out) {}
    Status write(const std::uint8_t* data, std::size_t size);
    // What is held, then the end-of-data byte 128.
    Status finish();

  private:
    Status end_run();
    Status flush_literal();
    Status put(const std::uint8_t* data, std::size_t size);

    ByteOutput out_;
    std::uint8_t literal_[128] = {};
    int literal_count_ = 0;
    std::uint8_t run_byte_ = 0;
    int run_count_ = 0;
    bool failed_ = false;
    std::uint8_t pending_[4096] = {};
    std::size_t pending_used_ = 0;
};

// The rows as FlateDecode's PNG predictors (/Predictor 15) take them: each
// row of row_bytes bytes (pixels of bytes_per_pixel) after a byte naming its
// filter, 0 none, 1 sub (less the byte a pixel to the left), 2 up (less the
// byte above), 3 average (less the mean of those two, rounded down), 4 Paeth
// (less whichever of left, above and above-left is nearest to left + above -
// above-left, ties in that order); bytes outside the image count as 0, the
// differences modulo 256. Each row takes the filter whose bytes, read as
// signed, sum to the least magnitude (the first of equals). Holds two rows.
class PngPredictor {
  public:
    explicit PngPredictor(ByteOutput out) : out_(out) {}
    ~PngPredictor();
    PngPredictor(const PngPredictor&) = delete;
    PngPredictor& operator=(const PngPredictor&) = delete;
    // STATUS_IO_FAILED without memory for the rows (or row_bytes 0).
    Status open(std::size_t row_bytes, int bytes_per_pixel);
    // Bytes of rows, in any pieces; each row goes on once it is whole.
    Status write(const std::uint8_t* data, std::size_t size);
    // This stage as the output of another.
    ByteOutput output();

  private:
    Status end_row();

    ByteOutput out_;
    std::size_t row_bytes_ = 0;
    std::size_t step_ = 0;
    std::uint8_t* row_ = nullptr;    // the row coming in
    std::uint8_t* above_ = nullptr;  // the one before (zeros at first)
    std::uint8_t* coded_ = nullptr;  // the filter byte and the filtered row
    std::size_t filled_ = 0;
    bool failed_ = false;
};

// A zlib stream at FLATE_LEVEL, zlib's default window and memory. Its bytes
// are those of the zlib it is linked with: one zlib version and level give
// one output. Level 6 (zlib's default): level 9 made the bench's images 1 to
// 2 % smaller in 2.5 to 4 times the time.
constexpr int FLATE_LEVEL = 6;
class FlateEncoder {
  public:
    explicit FlateEncoder(ByteOutput out) : out_(out) {}
    ~FlateEncoder();
    FlateEncoder(const FlateEncoder&) = delete;
    FlateEncoder& operator=(const FlateEncoder&) = delete;
    // Sets zlib up: STATUS_OK, or STATUS_IO_FAILED without memory for it.
    Status open();
    Status write(const std::uint8_t* data, std::size_t size);
    // The rest of the stream and its check value.
    Status finish();
    // This stage as the output of another.
    ByteOutput output();

  private:
    Status run(const std::uint8_t* data, std::size_t size, int flush);

    ByteOutput out_;
    void* stream_ = nullptr;  // zlib's z_stream, once open
    bool failed_ = false;
    std::uint8_t buffer_[16384] = {};
};

// The version of the zlib linked in ("1.2.13").
const char* flate_version();

}  // namespace tavrel
#pragma pop_macro("Status")
