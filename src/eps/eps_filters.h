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
//
// Run length and Flate cut their input into blocks of whole rows (about
// BLOCK_BYTES_MOST, block_rows), each coded on its own by a function of the
// block and the bytes before it alone (run_length_block, FlateBlockCoder),
// so that any thread can make any block and every thread count gives the
// same bytes: the stages make the blocks in order on one thread, or take
// blocks made elsewhere in their places (put_block). Run-length packets end
// at each block's end; a Flate block is deflated after the window before it
// (its preset dictionary) and ends on a byte (a sync flush), the last one
// finished, under one zlib header and one Adler-32 check value.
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

// A fixed buffer as a stage's output: writing past its capacity fails.
struct ByteBuffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    ByteOutput output();
};

// Blocks: whole rows of `stream_row_bytes` (the bytes a row gives the coder)
// up to BLOCK_BYTES_MOST, at least one row. 128 KiB: the blocks' ends cost
// Flate under 0.1 % on the bench's images.
constexpr std::int64_t BLOCK_BYTES_MOST = 128 * 1024;
std::int64_t block_rows(std::int64_t stream_row_bytes);
// The most bytes a coded block of `size` input bytes takes (either coding).
std::size_t block_coded_most(std::size_t size);

// Flate's window: a block's preset dictionary is the stream's last this many
// bytes before it (all of them, when fewer).
constexpr std::size_t FLATE_WINDOW = 32 * 1024;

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
    // What is held, without the end: the packets so far end here.
    Status end_block();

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

// A block's run-length packets, without the end-of-data byte.
Status run_length_block(const std::uint8_t* data, std::size_t size, ByteOutput out);

// Run length in blocks of block_bytes input bytes, the end-of-data byte
// after the last.
class RunLengthBlocks {
  public:
    explicit RunLengthBlocks(ByteOutput out) : out_(out), coder_(out) {}
    void open(std::size_t block_bytes) { block_bytes_ = block_bytes; }
    Status write(const std::uint8_t* data, std::size_t size);
    // A block made by run_length_block, where the next block belongs; fails
    // inside a block.
    Status put_block(const std::uint8_t* coded, std::size_t size);
    Status finish();

  private:
    ByteOutput out_;
    RunLengthEncoder coder_;
    std::size_t block_bytes_ = 0;
    std::size_t in_block_ = 0;  // input bytes of the current block so far
    bool put_ = false;          // blocks were put: no write may follow
    bool failed_ = false;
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

// One row predicted as PngPredictor does it: the filter byte, then the
// filtered bytes (row_bytes + 1 at out). `above` is the row before (zeros
// for the first).
void png_predict_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t row_bytes,
                     std::size_t bytes_per_pixel, std::uint8_t* out);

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

// Flate blocks: raw deflate data at FLATE_LEVEL (zlib's default window and
// memory), each block after its preset dictionary, ended by a sync flush or,
// the last, finished. One coder a thread; it holds zlib's state.
class FlateBlockCoder {
  public:
    FlateBlockCoder() = default;
    ~FlateBlockCoder();
    FlateBlockCoder(const FlateBlockCoder&) = delete;
    FlateBlockCoder& operator=(const FlateBlockCoder&) = delete;
    // STATUS_IO_FAILED without memory for zlib.
    Status open();
    Status code(const std::uint8_t* dictionary, std::size_t dictionary_size,
                const std::uint8_t* data, std::size_t size, bool last, ByteOutput out);

  private:
    void* stream_ = nullptr;  // zlib's z_stream, once open
    std::uint8_t buffer_[16384] = {};
};

// The Adler-32 check value of a block, and of two blocks in a row.
std::uint32_t flate_check(const std::uint8_t* data, std::size_t size);
std::uint32_t flate_check_combine(std::uint32_t first, std::uint32_t second,
                                  std::uint64_t second_size);

// A zlib stream of Flate blocks of block_bytes input bytes: its header, the
// blocks, each after the window before it, the check value.
class FlateBlocks {
  public:
    explicit FlateBlocks(ByteOutput out) : out_(out) {}
    ~FlateBlocks();
    FlateBlocks(const FlateBlocks&) = delete;
    FlateBlocks& operator=(const FlateBlocks&) = delete;
    // zlib's state and a block with its window: STATUS_IO_FAILED without
    // memory for them.
    Status open(std::size_t block_bytes);
    Status write(const std::uint8_t* data, std::size_t size);
    // A block made by a FlateBlockCoder (its coded bytes, its input's size
    // and check value, whether coded as the last), where the next block
    // belongs; fails inside a block. No write may follow.
    Status put_block(const std::uint8_t* coded, std::size_t size, std::uint64_t input_size,
                     std::uint32_t check, bool last);
    // The block held, as the last, and the check value.
    Status finish();
    // This stage as the output of another.
    ByteOutput output();

  private:
    Status header();
    Status code_held(bool last);

    ByteOutput out_;
    FlateBlockCoder coder_;
    std::size_t block_bytes_ = 0;
    std::uint8_t* buffer_ = nullptr;  // the window before the block, then the block
    std::size_t window_ = 0;          // bytes of window at buffer_
    std::size_t filled_ = 0;          // bytes of the block after them
    std::uint32_t check_ = 1;         // Adler-32 of the blocks coded or put
    bool started_ = false;            // the header written
    bool put_ = false;                // blocks were put: the window is not held
    bool ended_ = false;              // the last block is coded
    bool failed_ = false;
};

// The version of the zlib linked in ("1.2.13").
const char* flate_version();

}  // namespace tavrel
#pragma pop_macro("Status")
