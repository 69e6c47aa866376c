// The row loop: one thread, or chunks of rows encoded by worker threads.
//
// Workers take chunks of rows in order from a counter, read their stored
// rows at their own offsets in the input and encode them into a ring of
// text buffers: chunk k into slot k modulo the ring's size, once the slot's
// last chunk is written. The caller's thread takes the chunks' text in
// order, calls the row and proceed hooks for each row as one thread would,
// and writes the text through the writer: every byte still leaves in order
// through the one stream, and one thread writes (an ext4 file serialises
// writers on its lock, and they spin there). The ring has a slot a worker,
// two for a lone one, so memory stays at a chunk of text a worker or two.
//
// The compact forms take the same path in blocks: the image's first bytes
// are read at their offsets and measured in the level's two codings (at
// level 3 on two threads), the writer chooses, and then each chunk is one
// block of rows, which a worker reads with the rows before it that its
// coding needs, unpacks and codes (run length or Flate), and the caller's
// thread ASCII85s the coded blocks in order. The blocks are those the
// writer cuts on one thread, so every thread count gives the same bytes.
//
// A failure or a stop lets no worker take another chunk; the chunks already
// taken are finished. As chunks are taken in order, every chunk before the
// first failed one is then complete, and the caller's thread meets the first
// failure as one thread would have.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <tavrel/base/memory.h>
#include <tavrel/base/processor.h>
#include <tavrel/base/threads.h>
#include <tavrel/convert/convert_rows.h>
#include <tavrel/convert/fused_hex.h>
#include <tavrel/eps/eps_compact.h>

namespace tavrel {
namespace detail {

namespace {

// Pixels of `components` bytes in the other order.
void mirror(std::uint8_t* bytes, std::int32_t pixels, int components) {
    for (std::int32_t left = 0, right = pixels - 1; left < right; ++left, --right) {
        for (int channel = 0; channel < components; ++channel) {
            std::uint8_t kept = bytes[components * left + channel];
            bytes[components * left + channel] = bytes[components * right + channel];
            bytes[components * right + channel] = kept;
        }
    }
}

std::int64_t row_size(const RowPlan& plan) {
    return static_cast<std::int64_t>(plan.columns) * plan.components;
}

std::int32_t stored_row(const RowPlan& plan, std::int64_t step) {
    return static_cast<std::int32_t>(plan.top_first ? plan.last_row - step : plan.first_row + step);
}

// One row's text from its stored bytes straight into the stream's buffer
// (fused_hex.h); false when the stream fails.
bool write_fused_row(EpsWriter& writer, const std::uint8_t* stored, int bytes, std::int32_t columns,
                     std::int64_t size) {
    char* text = text_reserve(writer.stream, static_cast<std::size_t>(size));
    if (text == nullptr) return false;
    (void)fused_hex_row(stored, bytes, columns, text);
    return text_commit(writer.stream, static_cast<std::size_t>(size)) == STATUS_OK;
}

RowsResult rows_in_order(Conversion& conversion, const RowPlan& plan, const ConvertHooks* hooks) {
    RowsResult result;
    ImageReader& reader = conversion.reader;
    // Rows whose text fits the stream's buffer go there from their stored
    // bytes in one pass where the layout allows; others are unpacked first.
    std::int64_t text_size = eps_hex_text_size(row_size(plan));
    bool fused = plan.components == 3 && !plan.right_to_left &&
                 conversion.writer.level == EPS_LEVEL_HEX && fused_hex_fits(reader) &&
                 text_size <= static_cast<std::int64_t>(TEXT_BUFFER_SIZE);
    // Exactly one row: an unpacking step that ran past its pixels would show.
    std::size_t size = static_cast<std::size_t>(row_size(plan));
    std::uint8_t* rgb_row = nullptr;
    if (!fused) {
        rgb_row = static_cast<std::uint8_t*>(memory_allocate(size == 0 ? 1 : size));
        if (rgb_row == nullptr) return RowsResult{RowsOutcome::NO_MEMORY, 0};
    }
    for (std::int32_t step = 0; step < plan.rows; ++step) {
        if (stop_asked(hooks)) {
            result.outcome = RowsOutcome::STOPPED;
            break;
        }
        std::int32_t row = stored_row(plan, step);
        const std::uint8_t* stored = nullptr;
        Status read =
            fused ? image_read_stored_row(reader, plan.read_first, plan.read_last, row, &stored)
                  : image_read_row(reader, plan.read_first, plan.read_last, row, rgb_row);
        if (read != STATUS_OK) {
            result =
                RowsResult{RowsOutcome::READ_FAILED, image_error(reader), image_reason(reader)};
            break;
        }
        if (!fused && plan.right_to_left) mirror(rgb_row, plan.columns, plan.components);
        if (hooks != nullptr && hooks->row != nullptr) hooks->row(hooks->context, row);
        bool written = fused ? write_fused_row(conversion.writer, stored, reader.bytes_per_pixel,
                                               plan.columns, text_size)
                             : eps_write_row(conversion.writer, rgb_row, plan.columns,
                                             plan.components == 3 ? 1 : 0) == STATUS_OK;
        if (!written) {
            result = RowsResult{RowsOutcome::WRITE_FAILED, eps_error(conversion.writer)};
            break;
        }
    }
    memory_release(rgb_row);
    return result;
}

// A chunk's stored rows are read at once up to this size, and its text
// written at once up to this one; a row larger than either is a chunk alone.
constexpr std::int64_t CHUNK_STORED_MOST = 128 * 1024;
constexpr std::int64_t CHUNK_TEXT_MOST = 1024 * 1024;
// Where the caller's thread alone ends its writes: at multiples of this in
// the output, so that a file system that caches a file in large folios
// (ext4 here) takes each piece whole; writes that ended elsewhere cost 5 to
// 10% more system time. Half a MiB keeps the text, and the rows it comes
// from, in the processor's own cache until the kernel copies it: 4% off a
// 4096 x 4096 image on one processor against writes of 1 MiB.
constexpr std::int64_t WRITE_ALIGN = 512 * 1024;

// One worker's memory: the stored rows and one unpacked row (the text is
// the ring's); for the compact forms the unpacked rows of a block and of
// its context instead, the coder's scratch and its Flate state.
struct WorkerMemory {
    std::uint8_t* stored = nullptr;
    std::uint8_t* rgb = nullptr;
    std::uint8_t* rows = nullptr;  // the compact data's rows
    std::uint8_t* scratch = nullptr;
    FlateBlockCoder* flate = nullptr;
};

// A ring slot a worker; a lone worker has two, so that it encodes a chunk
// while the caller writes its last one.
int ring_for(int workers) {
    return workers == 1 ? 2 : workers;
}

// What every slot's written holds once the caller's thread needs no more.
constexpr std::int64_t ALL_WRITTEN = -2;

// A chunk in flight, in the ring at its number modulo the ring's size. Its
// worker fills the fields and then publishes the chunk's number; the
// caller's thread writes the text and then sets written to that number.
struct alignas(64) Slot {
    bool encoded = false;
    char* text = nullptr;  // the slot's own buffer
    std::size_t size = 0;
    std::int64_t failed_step = 0;  // not encoded: the first step not read
    int error = 0;                 // and errno, 0 when the file ended
    const char* what = nullptr;    // or the data's fault
    bool coder_failed = false;     // read, but the compact coder failed
    std::uint32_t check = 1;       // a Flate block's check value
    ThreadSignal published;
    ThreadSignal written;
};

struct Shared {
    const Conversion* conversion = nullptr;
    RowPlan plan;
    std::int64_t rows_per_chunk = 1;  // rows whose text is written at once
    std::int64_t row_text = 0;        // a row's text
    std::int64_t slot_text = 0;       // a ring slot's buffer
    std::int64_t rows_per_read = 1;   // rows whose stored bytes are read at once
    std::int64_t chunks = 0;
    WorkerMemory* memory = nullptr;
    std::atomic<std::int64_t> next_chunk{0};
    std::atomic<bool> stop{false};  // no more chunks to be taken
    Slot slots[WORKERS_MOST + 1];
    int ring = 0;  // slots with text
    // Whether rows go from their stored pixels straight to text (fused_hex.h).
    bool fused = false;
    // Whether the caller's thread encodes each chunk itself, with no workers.
    bool caller_encodes = false;
    // Whether the workers only read each chunk's stored rows into its slot,
    // for the caller's thread to encode as it writes (rows_read_ahead).
    bool read_ahead = false;
    char* ahead_text = nullptr;  // then the caller's thread's text
    std::int64_t ahead_capacity = 0;
    // The caller's thread alone: one block for its text and stored rows.
    void* caller_block = nullptr;
    // Whether waits yield before they sleep: with several workers that paid;
    // a lone worker beside the writer on two processors was slower with it
    // in every run that compared the two.
    bool yield = true;
    // The compact forms: each chunk a block of this coding.
    bool compact = false;
    CompactBlocks blocks;
    std::size_t coded_most = 0;  // a slot's bytes
};

// Reads steps begin..end-1 at once, then gives each_row each step and its
// stored row; false when they cannot be read, with the first step not read
// and errno (or the data's fault), or when each_row refuses a row (an index
// outside the colour map).
template <typename EachRow>
bool read_steps(const Shared& shared, const WorkerMemory& memory, std::int64_t begin,
                std::int64_t end, EachRow each_row, std::int64_t* failed_step, int* error,
                const char** what) {
    const RowPlan& plan = shared.plan;
    const ImageReader& reader = shared.conversion->reader;
    std::int32_t count = static_cast<std::int32_t>(end - begin);
    // The stored rows lie together, whichever way they are taken.
    std::int32_t lowest = plan.top_first ? stored_row(plan, end - 1) : stored_row(plan, begin);
    std::int64_t wanted = static_cast<std::int64_t>(count) * reader.row_bytes;
    std::int64_t arrived = image_read_rows_at(reader, lowest, count, memory.stored);
    if (arrived != wanted) {
        // A row whose columns arrived would have been read one at a time:
        // the failure is at the first step whose columns did not.
        *error = arrived < 0 ? errno : 0;
        std::int64_t have = arrived < 0 ? 0 : arrived;
        std::int64_t step = begin;
        for (; step < end && *error == 0; ++step) {
            std::int64_t needed =
                static_cast<std::int64_t>(stored_row(plan, step) - lowest) * reader.row_bytes +
                (static_cast<std::int64_t>(plan.read_last) + 1) * reader.bytes_per_pixel;
            if (needed > have) break;
        }
        // Only columns past those converted are missing: the rows are whole.
        if (step < end) {
            *failed_step = step;
            return false;
        }
    }
    for (std::int64_t step = begin; step < end; ++step) {
        std::int32_t row = stored_row(plan, step);
        const std::uint8_t* stored =
            memory.stored + static_cast<std::size_t>(row - lowest) * reader.row_bytes;
        if (!each_row(step, stored)) {
            // Whole rows within the image: only an index outside the map.
            *failed_step = step;
            *error = 0;
            *what = IMAGE_INDEX_OUTSIDE_MAP;
            return false;
        }
    }
    return true;
}

// Steps begin..end-1 unpacked (and mirrored) at out, a row each.
bool unpack_into(const RowPlan& plan, const ImageReader& reader, const std::uint8_t* stored,
                 std::uint8_t* out) {
    if (image_unpack_row(reader, stored, plan.read_first, plan.read_last, out) != STATUS_OK) {
        return false;
    }
    if (plan.right_to_left) mirror(out, plan.columns, plan.components);
    return true;
}

// Reads steps begin..end-1 at once, then unpacks and encodes them at *text;
// false when they cannot be read, with the first step not read and errno
// (or the data's fault).
bool encode_rows(const Shared& shared, const WorkerMemory& memory, std::int64_t begin,
                 std::int64_t end, char** text, std::int64_t* failed_step, int* error,
                 const char** what) {
    const RowPlan& plan = shared.plan;
    const ImageReader& reader = shared.conversion->reader;
    auto each_row = [&](std::int64_t, const std::uint8_t* stored) {
        if (shared.fused) {
            *text = fused_hex_row(stored + static_cast<std::size_t>(plan.read_first) *
                                               static_cast<std::size_t>(reader.bytes_per_pixel),
                                  reader.bytes_per_pixel, plan.columns, *text);
            return true;
        }
        if (!unpack_into(plan, reader, stored, memory.rgb)) return false;
        *text = eps_encode_hex(memory.rgb, row_size(plan), *text);
        return true;
    };
    return read_steps(shared, memory, begin, end, each_row, failed_step, error, what);
}

// Steps begin..end-1 into text at start, their stored rows read a
// buffer's worth at a time; false when they cannot be read, with the first
// step not read.
bool encode_steps(const Shared& shared, const WorkerMemory& memory, std::int64_t begin,
                  std::int64_t end, char* start, std::size_t* size, std::int64_t* failed_step,
                  int* error, const char** what) {
    char* text = start;
    for (std::int64_t from = begin; from < end; from += shared.rows_per_read) {
        std::int64_t to = std::min(from + shared.rows_per_read, end);
        if (!encode_rows(shared, memory, from, to, &text, failed_step, error, what)) return false;
    }
    *size = static_cast<std::size_t>(text - start);
    return true;
}

// One chunk into text (encode_steps).
bool encode_chunk(const Shared& shared, const WorkerMemory& memory, std::int64_t chunk, char* start,
                  std::size_t* size, std::int64_t* failed_step, int* error, const char** what) {
    std::int64_t begin = chunk * shared.rows_per_chunk;
    std::int64_t end = std::min<std::int64_t>(begin + shared.rows_per_chunk, shared.plan.rows);
    return encode_steps(shared, memory, begin, end, start, size, failed_step, error, what);
}

// A stored row unpacked as the compact data's bytes at out (straight there
// for red, green, blue; else through the worker's row); false for a pixel
// that cannot be unpacked or reduced.
bool unpack_compact(const Shared& shared, const ImageReader& reader, const std::uint8_t* stored,
                    const WorkerMemory& memory, std::uint8_t* out) {
    if (shared.blocks.colours == CompactColours::RGB) {
        return unpack_into(shared.plan, reader, stored, out);
    }
    return unpack_into(shared.plan, reader, stored, memory.rgb) &&
           eps_compact_take_row(shared.blocks, memory.rgb, out) == STATUS_OK;
}

// The compact forms' chunk: a block of rows, read with its context rows,
// unpacked and coded into the slot; false when they cannot be read.
bool encode_block(const Shared& shared, const WorkerMemory& memory, std::int64_t chunk,
                  Slot& slot) {
    const RowPlan& plan = shared.plan;
    const ImageReader& reader = shared.conversion->reader;
    std::int64_t begin = chunk * shared.rows_per_chunk;
    std::int64_t end = std::min<std::int64_t>(begin + shared.rows_per_chunk, plan.rows);
    std::int64_t first = begin - eps_compact_context_rows(shared.blocks, begin);
    std::size_t size = static_cast<std::size_t>(shared.blocks.row_bytes);
    auto each_row = [&](std::int64_t step, const std::uint8_t* stored) {
        return unpack_compact(shared, reader, stored, memory,
                              memory.rows + static_cast<std::size_t>(step - first) * size);
    };
    for (std::int64_t from = first; from < end; from += shared.rows_per_read) {
        std::int64_t to = std::min(from + shared.rows_per_read, end);
        if (!read_steps(shared, memory, from, to, each_row, &slot.failed_step, &slot.error,
                        &slot.what)) {
            return false;
        }
    }
    ByteBuffer out;
    out.data = reinterpret_cast<std::uint8_t*>(slot.text);
    out.capacity = shared.coded_most;
    slot.coder_failed =
        eps_compact_code_block(shared.blocks, memory.flate, memory.rows, begin, end - begin,
                               end == plan.rows, memory.scratch, out, &slot.check) != STATUS_OK;
    slot.size = out.size;
    return true;
}

// A chunk's stored rows into its slot as they lie in the file; false when
// they cannot be read, with the first step not read.
bool read_chunk(const Shared& shared, std::int64_t chunk, Slot& slot) {
    WorkerMemory into;
    into.stored = reinterpret_cast<std::uint8_t*>(slot.text);
    std::int64_t begin = chunk * shared.rows_per_chunk;
    std::int64_t end = std::min<std::int64_t>(begin + shared.rows_per_chunk, shared.plan.rows);
    auto each_row = [](std::int64_t, const std::uint8_t*) { return true; };
    return read_steps(shared, into, begin, end, each_row, &slot.failed_step, &slot.error,
                      &slot.what);
}

void worker(void* context, int index) {
    Shared& shared = *static_cast<Shared*>(context);
    const WorkerMemory& memory = shared.memory[index];
    while (!shared.stop.load(std::memory_order_acquire)) {
        std::int64_t chunk = shared.next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= shared.chunks) break;
        Slot& slot = shared.slots[chunk % shared.ring];
        // The slot's last chunk has been written (it is, but this orders the
        // caller's reads of it before this worker's stores).
        if (chunk >= shared.ring) {
            slot.written.wait_for(chunk - shared.ring, ALL_WRITTEN, shared.yield);
            if (slot.written.load() == ALL_WRITTEN) break;
        }
        slot.what = nullptr;
        slot.coder_failed = false;
        if (shared.compact) {
            slot.encoded = encode_block(shared, memory, chunk, slot);
        } else if (shared.read_ahead) {
            slot.encoded = read_chunk(shared, chunk, slot);
        } else {
            slot.encoded = encode_chunk(shared, memory, chunk, slot.text, &slot.size,
                                        &slot.failed_step, &slot.error, &slot.what);
        }
        if (!slot.encoded || slot.coder_failed) shared.stop.store(true, std::memory_order_release);
        slot.published.set(chunk);
    }
}

// The buffers that the kernel copies into (stored rows) and out of (text)
// start on a page: its copies then run 0.5-1% faster on one processor than
// from the allocator's usual 16-byte alignment. Null when the memory
// cannot be had; released by memory_release_aligned.
constexpr std::size_t COPY_ALIGNMENT = 4096;

// size in whole pages, at least one; 0 when that does not fit a size_t.
std::size_t copy_size(std::size_t size) {
    if (size > SIZE_MAX - COPY_ALIGNMENT) return 0;
    std::size_t whole = (size + COPY_ALIGNMENT - 1) / COPY_ALIGNMENT * COPY_ALIGNMENT;
    return whole == 0 ? COPY_ALIGNMENT : whole;
}

void* copy_buffer(std::size_t size) {
    std::size_t whole = copy_size(size);
    return whole == 0 ? nullptr : memory_allocate_aligned(COPY_ALIGNMENT, whole);
}

void release_memory(WorkerMemory* memory, int workers, Slot* slots, int ring) {
    for (int i = 0; i < workers; ++i) {
        memory_release_aligned(memory[i].stored);
        memory_release(memory[i].rgb);
        memory_release(memory[i].rows);
        memory_release(memory[i].scratch);
        delete memory[i].flate;
        memory[i] = WorkerMemory{};
    }
    for (int i = 0; i < ring; ++i) {
        memory_release_aligned(slots[i].text);
        slots[i].text = nullptr;
    }
}

void report_row(const ConvertHooks* hooks, std::int32_t row) {
    if (hooks != nullptr && hooks->row != nullptr) hooks->row(hooks->context, row);
}

// The caller's thread: each chunk in order (encoded by a worker, or here
// when there are none), its rows' hooks, then its text.
RowsResult write_chunks(Shared& shared, EpsWriter& writer, const ConvertHooks* hooks) {
    const RowPlan& plan = shared.plan;
    for (std::int64_t chunk = 0; chunk < shared.chunks; ++chunk) {
        Slot& slot = shared.slots[chunk % shared.ring];
        if (shared.caller_encodes) {
            slot.what = nullptr;
            slot.coder_failed = false;
            slot.encoded = shared.compact ? encode_block(shared, shared.memory[0], chunk, slot)
                                          : encode_chunk(shared, shared.memory[0], chunk, slot.text,
                                                         &slot.size, &slot.failed_step, &slot.error,
                                                         &slot.what);
        } else {
            slot.published.wait_for(chunk, chunk, shared.yield);
        }
        std::int64_t begin = chunk * shared.rows_per_chunk;
        std::int64_t end = std::min<std::int64_t>(begin + shared.rows_per_chunk, plan.rows);
        for (std::int64_t step = begin; step < end; ++step) {
            if (stop_asked(hooks)) return RowsResult{RowsOutcome::STOPPED, 0};
            if (!slot.encoded && step >= slot.failed_step) {
                return RowsResult{RowsOutcome::READ_FAILED, slot.error, slot.what};
            }
            report_row(hooks, stored_row(plan, step));
        }
        if (shared.compact) {
            if (slot.coder_failed) return RowsResult{RowsOutcome::WRITE_FAILED, 0};
            CompactBlock block;
            block.coded = reinterpret_cast<const std::uint8_t*>(slot.text);
            block.size = slot.size;
            block.rows = end - begin;
            block.check = slot.check;
            block.last = end == plan.rows;
            if (eps_write_compact_block(writer, block) != STATUS_OK) {
                return RowsResult{RowsOutcome::WRITE_FAILED, eps_error(writer)};
            }
        } else if (eps_write_hex_text(writer, slot.text, slot.size) != STATUS_OK) {
            return RowsResult{RowsOutcome::WRITE_FAILED, eps_error(writer)};
        }
        slot.written.set(chunk);
    }
    return RowsResult{};
}

// The caller's thread alone, with no workers: its rows a chunk at a time,
// each write ending at the output's next multiple of WRITE_ALIGN. A chunk
// has the rows that reach that point; the text past it (less than a row)
// waits at the buffer's front for the next write.
RowsResult write_aligned(Shared& shared, EpsWriter& writer, const ConvertHooks* hooks) {
    const RowPlan& plan = shared.plan;
    Slot& slot = shared.slots[0];
    std::int64_t position = 0;  // where the buffer's first byte goes
    if (text_tell(writer.stream, &position) != STATUS_OK) {
        return RowsResult{RowsOutcome::WRITE_FAILED, eps_error(writer)};
    }
    std::int64_t kept = 0;
    for (std::int64_t begin = 0; begin < plan.rows;) {
        std::int64_t want = WRITE_ALIGN - position % WRITE_ALIGN;
        std::int64_t rows = want > kept ? (want - kept + shared.row_text - 1) / shared.row_text : 1;
        rows = std::clamp<std::int64_t>(rows, 1, (shared.slot_text - kept) / shared.row_text);
        std::int64_t end = std::min<std::int64_t>(begin + rows, plan.rows);
        std::size_t size = 0;
        slot.what = nullptr;
        slot.encoded = encode_steps(shared, shared.memory[0], begin, end, slot.text + kept, &size,
                                    &slot.failed_step, &slot.error, &slot.what);
        for (std::int64_t step = begin; step < end; ++step) {
            if (stop_asked(hooks)) return RowsResult{RowsOutcome::STOPPED, 0};
            if (!slot.encoded && step >= slot.failed_step) {
                return RowsResult{RowsOutcome::READ_FAILED, slot.error, slot.what};
            }
            report_row(hooks, stored_row(plan, step));
        }
        std::int64_t text = kept + static_cast<std::int64_t>(size);
        std::int64_t written = end == plan.rows || text < want ? text : want;
        if (eps_write_hex_text(writer, slot.text, static_cast<std::size_t>(written)) != STATUS_OK) {
            return RowsResult{RowsOutcome::WRITE_FAILED, eps_error(writer)};
        }
        kept = text - written;
        std::memmove(slot.text, slot.text + written, static_cast<std::size_t>(kept));
        position += written;
        begin = end;
    }
    return RowsResult{};
}

// The caller's thread with workers reading ahead: each chunk's stored rows
// in order from its slot, fused into hex in a buffer of its own (`text`,
// `capacity` bytes), each write ending at the output's next multiple of
// WRITE_ALIGN as on the caller's thread alone. A worker placed far from the
// caller's thread in the memory system (another core complex; a virtual
// machine's processors on distant host cores) made text that crossed
// between their caches twice, and two threads were slower than one; the
// stored rows are half the text's bytes and cross once, and the text stays
// in the cache of the thread whose write copies it.
RowsResult write_read_ahead(Shared& shared, EpsWriter& writer, const ConvertHooks* hooks,
                            char* text, std::int64_t capacity) {
    const RowPlan& plan = shared.plan;
    const ImageReader& reader = shared.conversion->reader;
    std::int64_t position = 0;  // where the buffer's first byte goes
    if (text_tell(writer.stream, &position) != STATUS_OK) {
        return RowsResult{RowsOutcome::WRITE_FAILED, eps_error(writer)};
    }
    std::int64_t kept = 0;
    std::int64_t want = WRITE_ALIGN - position % WRITE_ALIGN;
    std::size_t first = static_cast<std::size_t>(plan.read_first) *
                        static_cast<std::size_t>(reader.bytes_per_pixel);
    for (std::int64_t chunk = 0; chunk < shared.chunks; ++chunk) {
        Slot& slot = shared.slots[chunk % shared.ring];
        slot.published.wait_for(chunk, chunk, shared.yield);
        std::int64_t begin = chunk * shared.rows_per_chunk;
        std::int64_t end = std::min<std::int64_t>(begin + shared.rows_per_chunk, plan.rows);
        std::int32_t lowest = plan.top_first ? stored_row(plan, end - 1) : stored_row(plan, begin);
        for (std::int64_t step = begin; step < end; ++step) {
            if (stop_asked(hooks)) return RowsResult{RowsOutcome::STOPPED, 0};
            if (!slot.encoded && step >= slot.failed_step) {
                return RowsResult{RowsOutcome::READ_FAILED, slot.error, slot.what};
            }
            std::int32_t row = stored_row(plan, step);
            const std::uint8_t* stored = reinterpret_cast<const std::uint8_t*>(slot.text) +
                                         static_cast<std::size_t>(row - lowest) * reader.row_bytes;
            report_row(hooks, row);
            char* after =
                fused_hex_row(stored + first, reader.bytes_per_pixel, plan.columns, text + kept);
            kept = after - text;
            // Up to each multiple the text reaches, and all of it where the
            // next row would not fit.
            while (kept > 0 && (kept >= want || kept + shared.row_text > capacity)) {
                std::int64_t written = std::min(kept, want);
                if (eps_write_hex_text(writer, text, static_cast<std::size_t>(written)) !=
                    STATUS_OK) {
                    return RowsResult{RowsOutcome::WRITE_FAILED, eps_error(writer)};
                }
                kept -= written;
                std::memmove(text, text + written, static_cast<std::size_t>(kept));
                position += written;
                want = WRITE_ALIGN - position % WRITE_ALIGN;
            }
        }
        slot.written.set(chunk);
    }
    if (kept > 0 && eps_write_hex_text(writer, text, static_cast<std::size_t>(kept)) != STATUS_OK) {
        return RowsResult{RowsOutcome::WRITE_FAILED, eps_error(writer)};
    }
    return RowsResult{};
}

// The worker threads worth starting beside the caller's, which writes: 0
// for the rows in order on the caller's thread alone.
int workers_for(const Conversion& conversion, std::int64_t text_size, std::int64_t chunks) {
    int asked = conversion.options.threads;
    if (asked == THREADS_CALLER_ONLY || chunks < 2 || !image_can_read_rows_at(conversion.reader)) {
        return 0;
    }
    std::int64_t workers = static_cast<std::int64_t>(asked) - 1;
    if (asked <= THREADS_CONVERSION_CHOOSES) {
        // The processors are counted only for an image that could use them.
        bool compact = conversion.options.level != EPS_LEVEL_HEX;
        if (text_size < (compact ? COMPACT_THREADED_LEAST : THREADED_TEXT_LEAST)) return 0;
        workers = compact ? compact_workers_chosen(processor_count(), conversion.options.level)
                          : workers_chosen(processor_count());
    }
    return static_cast<int>(
        std::clamp<std::int64_t>(workers, 0, std::min<std::int64_t>(chunks, WORKERS_MOST)));
}

}  // namespace

int workers_chosen(int processors) {
    return processors < THREADED_PROCESSORS_LEAST ? 0 : WORKERS_CHOSEN_MOST;
}

int compact_workers_chosen(int processors, int level) {
    if (processors < THREADED_PROCESSORS_LEAST) return 0;
    return level == EPS_LEVEL_3 ? std::min(processors, WORKERS_MOST) : WORKERS_CHOSEN_MOST;
}

bool stop_asked(const ConvertHooks* hooks) {
    return hooks != nullptr && hooks->proceed != nullptr && !hooks->proceed(hooks->context);
}

namespace {

// How the rows are cut: the text of a row, the rows whose text a chunk
// writes at once and whose stored bytes are read at once, and the chunks.
struct ChunkSizes {
    std::int64_t row_text = 0;
    std::int64_t stored = 0;  // a stored row's bytes
    std::int64_t per_chunk = 1;
    std::int64_t per_read = 1;
    std::int64_t chunks = 0;
};

ChunkSizes chunk_sizes(const ImageReader& reader, const RowPlan& plan) {
    ChunkSizes sizes;
    sizes.row_text = eps_hex_text_size(row_size(plan));
    sizes.stored = reader.row_bytes;
    if (sizes.stored > 0 && sizes.row_text > 0) {
        sizes.per_chunk = std::max<std::int64_t>(1, CHUNK_TEXT_MOST / sizes.row_text);
        sizes.per_read =
            std::clamp<std::int64_t>(CHUNK_STORED_MOST / sizes.stored, 1, sizes.per_chunk);
    }
    sizes.chunks = (plan.rows + sizes.per_chunk - 1) / sizes.per_chunk;
    return sizes;
}

// What one worker and one ring slot hold, in bytes.
struct WorkerSizes {
    std::size_t stored = 0;
    std::size_t unpacked = 0;
    std::size_t rows = 0;
    std::size_t scratch = 0;
    bool flate = false;
    std::size_t text = 0;  // a slot's
};

bool prepare_worker(WorkerMemory& own, const WorkerSizes& sizes) {
    own.stored = static_cast<std::uint8_t*>(copy_buffer(sizes.stored));
    own.rgb = static_cast<std::uint8_t*>(memory_allocate(sizes.unpacked));
    bool ready = own.stored != nullptr && own.rgb != nullptr;
    if (ready && sizes.rows > 0) {
        own.rows = static_cast<std::uint8_t*>(memory_allocate(sizes.rows));
        ready = own.rows != nullptr;
    }
    if (ready && sizes.scratch > 0) {
        own.scratch = static_cast<std::uint8_t*>(memory_allocate(sizes.scratch));
        ready = own.scratch != nullptr;
    }
    if (ready && sizes.flate) {
        own.flate = new (std::nothrow) FlateBlockCoder;
        ready = own.flate != nullptr && own.flate->open() == STATUS_OK;
    }
    return ready;
}

// Memory for up to `wanted` workers and their ring: how many workers have
// it (0 when not even one does, nothing then held). shared.ring says how
// many ring slots hold text.
int prepare_workers(Shared& shared, WorkerMemory* memory, int wanted, const WorkerSizes& sizes) {
    int ready = 0;
    for (; ready < wanted; ++ready) {
        if (!prepare_worker(memory[ready], sizes)) {
            release_memory(&memory[ready], 1, nullptr, 0);
            break;
        }
    }
    shared.ring = ready == 0 ? 0 : shared.caller_encodes ? 1 : ring_for(ready);
    for (int i = 0; i < shared.ring; ++i) {
        shared.slots[i].text = static_cast<char*>(copy_buffer(sizes.text));
        if (shared.slots[i].text == nullptr) {
            release_memory(memory, ready, shared.slots, shared.ring);
            shared.ring = 0;
            return 0;
        }
    }
    return ready;
}

// The caller's thread alone: its slot's text and its stored rows in one
// block that may have large pages (memory.h), 1% of one processor's time
// for a 4096 x 4096 image; false, nothing held, without the memory.
bool prepare_caller(Shared& shared, WorkerMemory& own, const WorkerSizes& sizes) {
    std::size_t text = copy_size(sizes.text);
    std::size_t stored = copy_size(sizes.stored);
    if (text == 0 || stored == 0 || text > SIZE_MAX - stored) return false;
    shared.caller_block = memory_allocate_large_pages(text + stored);
    own.rgb = static_cast<std::uint8_t*>(memory_allocate(sizes.unpacked));
    if (shared.caller_block == nullptr || own.rgb == nullptr) {
        memory_release_aligned(shared.caller_block);
        memory_release(own.rgb);
        shared.caller_block = nullptr;
        own = WorkerMemory{};
        return false;
    }
    shared.slots[0].text = static_cast<char*>(shared.caller_block);
    own.stored = static_cast<std::uint8_t*>(shared.caller_block) + text;
    shared.ring = 1;
    return true;
}

void release_caller(Shared& shared, WorkerMemory& own) {
    memory_release(own.rgb);
    memory_release_aligned(shared.caller_block);
    own = WorkerMemory{};
    shared.slots[0].text = nullptr;
    shared.caller_block = nullptr;
    shared.ring = 0;
}

// The rows on `ready` workers while the caller's thread writes: false, with
// nothing done, when no thread starts.
bool rows_on_workers(Shared& shared, int ready, Conversion& conversion, const ConvertHooks* hooks,
                     RowsResult* result) {
    WorkerThreads workers;
    int started = workers_start(workers, ready, worker, &shared);
    if (started > 0) {
        *result = shared.read_ahead ? write_read_ahead(shared, conversion.writer, hooks,
                                                       shared.ahead_text, shared.ahead_capacity)
                                    : write_chunks(shared, conversion.writer, hooks);
        // Workers waiting for a slot wake to the stop.
        shared.stop.store(true, std::memory_order_release);
        for (int i = 0; i < shared.ring; ++i) shared.slots[i].written.set(ALL_WRITTEN);
    }
    workers_join(workers);
    if (started == 0) return false;
    if (image_resume(conversion.reader) != STATUS_OK && result->outcome == RowsOutcome::DONE) {
        *result = RowsResult{RowsOutcome::READ_FAILED, image_error(conversion.reader)};
    }
    return true;
}

// Whether the caller's thread, with no workers, takes the rows a chunk at a
// time read at their offsets: for a conversion that chose its own threads,
// of an image in a file whose stored rows are more than the input buffer
// holds; each chunk's text then leaves from where it was encoded, with no
// copy. (A smaller image is in the input buffer already; and a caller that
// asks for its thread alone runs conversions side by side, where fifteen
// chunk buffers were slower than the stream's own: 0.076 s against 0.054
// for 200 images of 1024 x 1024 on 15 threads.)
bool chunks_on_caller(const Conversion& conversion, const RowPlan& plan, const ChunkSizes& sizes) {
    // The compact forms take rows, not hex text.
    return conversion.options.level == EPS_LEVEL_HEX &&
           conversion.options.threads == THREADS_CONVERSION_CHOOSES && plan.columns > 0 &&
           sizes.stored > 0 &&
           sizes.stored * plan.rows > static_cast<std::int64_t>(INPUT_BUFFER_SIZE) &&
           image_can_read_rows_at(conversion.reader);
}

// The compact forms' first bytes, on which the coding is chosen, and their
// sizes in the level's two codings (measured by eps_compact_trial).
struct Trial {
    int level = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::int32_t columns = 0;
    int components = 0;
    std::uint64_t coded[2] = {};
    bool measured[2] = {};
};

void measure(Trial& trial, int which) {
    trial.measured[which] =
        eps_compact_trial(trial.level, which, trial.bytes, trial.size, trial.columns,
                          trial.components, &trial.coded[which]) == STATUS_OK;
}

enum class Chosen { CHOSEN, NOT_CHOSEN, WRITE_FAILED };

// Reads the image's first bytes at their offsets, measures them in both
// codings (the first on a thread of its own, where one starts) and has the
// writer choose. NOT_CHOSEN, with nothing written, where they cannot be
// read or measured: the rows in order then meet what one thread meets.
Chosen choose_coding(Shared& shared, const WorkerMemory& memory, Conversion& conversion) {
    const RowPlan& plan = shared.plan;
    std::int64_t first_bytes = eps_compact_first_bytes(conversion.writer);
    std::int64_t size = shared.blocks.row_bytes;
    if (first_bytes <= 0 || size <= 0) return Chosen::NOT_CHOSEN;
    std::int64_t rows = std::min<std::int64_t>((first_bytes + size - 1) / size, plan.rows);
    std::uint8_t* held =
        static_cast<std::uint8_t*>(memory_allocate(static_cast<std::size_t>(rows * size)));
    if (held == nullptr) return Chosen::NOT_CHOSEN;
    const ImageReader& reader = conversion.reader;
    auto each_row = [&](std::int64_t step, const std::uint8_t* stored) {
        return unpack_compact(shared, reader, stored, memory,
                              held + static_cast<std::size_t>(step * size));
    };
    std::int64_t failed_step = 0;
    int error = 0;
    const char* what = nullptr;
    bool read = true;
    for (std::int64_t from = 0; read && from < rows; from += shared.rows_per_read) {
        std::int64_t to = std::min(from + shared.rows_per_read, rows);
        read = read_steps(shared, memory, from, to, each_row, &failed_step, &error, &what);
    }
    Trial trial;
    trial.level = conversion.writer.level;
    trial.bytes = held;
    trial.size = static_cast<std::size_t>(first_bytes);
    trial.columns = plan.columns;
    trial.components = shared.blocks.components;
    if (read) {
        // Level 3's two are both deflate: one on another thread.
        WorkerThreads helper;
        int started =
            trial.level == EPS_LEVEL_3
                ? workers_start(
                      helper, 1,
                      [](void* context, int) { measure(*static_cast<Trial*>(context), 0); }, &trial)
                : 0;
        measure(trial, 1);
        if (started == 0) measure(trial, 0);
        workers_join(helper);
    }
    memory_release(held);
    if (!read || !trial.measured[0] || !trial.measured[1]) return Chosen::NOT_CHOSEN;
    return eps_compact_choose(conversion.writer, trial.coded[0], trial.coded[1]) == STATUS_OK
               ? Chosen::CHOSEN
               : Chosen::WRITE_FAILED;
}

// The compact forms with workers: the coding chosen on the first bytes,
// then every block on the workers (or, where none start or the conversion
// finds them not worth it, on the caller's thread), written in order.
RowsResult compact_rows(Conversion& conversion, const RowPlan& plan, const ConvertHooks* hooks) {
    std::int64_t stored = conversion.reader.row_bytes;
    // Blocks and context as large as either of the level's codings makes
    // them, since memory is taken before the coding is chosen; the colour
    // space and the rows' sizes are known already.
    CompactBlocks most = eps_compact_blocks(conversion.writer);
    std::int64_t size = most.row_bytes;
    most.coding = conversion.writer.level == EPS_LEVEL_3 ? CompactCoding::FLATE_PREDICTED
                                                         : CompactCoding::RUN_LENGTH;
    most.stream_row_bytes = size + 1;
    most.rows_per_block = block_rows(size);
    std::int64_t blocks =
        size <= 0 ? 0 : (plan.rows + most.rows_per_block - 1) / most.rows_per_block;
    int wanted = plan.columns == 0 || stored == 0 || size <= 0
                     ? 0
                     : workers_for(conversion, size * plan.rows, blocks);
    if (wanted == 0) return rows_in_order(conversion, plan, hooks);
    Shared shared;
    shared.conversion = &conversion;
    shared.plan = plan;
    shared.compact = true;
    shared.blocks = most;
    std::int64_t rows = most.rows_per_block + eps_compact_context_rows(most, plan.rows);
    shared.rows_per_read = std::clamp<std::int64_t>(CHUNK_STORED_MOST / stored, 1, rows);
    shared.coded_most =
        block_coded_most(static_cast<std::size_t>(most.rows_per_block * most.stream_row_bytes));
    WorkerSizes own;
    own.stored = static_cast<std::size_t>(shared.rows_per_read * stored);
    own.unpacked = static_cast<std::size_t>(row_size(plan));
    own.rows = static_cast<std::size_t>(rows * size);
    own.scratch = eps_compact_scratch_bytes(most, rows);
    own.flate = most.coding == CompactCoding::FLATE_PREDICTED;
    own.text = shared.coded_most;
    WorkerMemory memory[WORKERS_MOST];
    shared.memory = memory;
    int ready = prepare_workers(shared, memory, wanted, own);
    Chosen chosen = ready == 0 ? Chosen::NOT_CHOSEN : choose_coding(shared, memory[0], conversion);
    RowsResult result;
    if (chosen == Chosen::CHOSEN) {
        shared.blocks = eps_compact_blocks(conversion.writer);
        shared.rows_per_chunk = shared.blocks.rows_per_block;
        shared.chunks = (plan.rows + shared.rows_per_chunk - 1) / shared.rows_per_chunk;
        // ASCII85 alone leaves a worker only the unpacking, which the
        // caller's thread does as fast.
        int workers = static_cast<int>(std::min<std::int64_t>(ready, shared.chunks));
        if (conversion.options.threads == THREADS_CONVERSION_CHOOSES &&
            shared.blocks.coding == CompactCoding::PLAIN) {
            workers = 0;
        }
        shared.yield = workers > 1;
        if (workers == 0 || !rows_on_workers(shared, workers, conversion, hooks, &result)) {
            shared.caller_encodes = true;
            result = write_chunks(shared, conversion.writer, hooks);
            if (image_resume(conversion.reader) != STATUS_OK &&
                result.outcome == RowsOutcome::DONE) {
                result = RowsResult{RowsOutcome::READ_FAILED, image_error(conversion.reader)};
            }
        }
    }
    release_memory(memory, ready, shared.slots, shared.ring);
    if (chosen == Chosen::WRITE_FAILED) {
        return RowsResult{RowsOutcome::WRITE_FAILED, eps_error(conversion.writer)};
    }
    if (chosen == Chosen::NOT_CHOSEN) {
        // The first bytes were read at their offsets, if at all.
        if (ready > 0 && image_resume(conversion.reader) != STATUS_OK) {
            return RowsResult{RowsOutcome::READ_FAILED, image_error(conversion.reader)};
        }
        result = rows_in_order(conversion, plan, hooks);
    }
    return result;
}

RowsResult hex_rows(Conversion& conversion, const RowPlan& plan, const ConvertHooks* hooks) {
    ChunkSizes sizes = chunk_sizes(conversion.reader, plan);
    bool fused = plan.components == 3 && !plan.right_to_left && fused_hex_fits(conversion.reader);
    int wanted =
        plan.columns == 0 ? 0 : workers_for(conversion, sizes.row_text * plan.rows, sizes.chunks);
    bool caller_encodes = wanted == 0 && chunks_on_caller(conversion, plan, sizes);
    // The rows in order need no ring: making and unmaking its signals cost
    // a small image a noticeable part of its time.
    if (wanted == 0 && !caller_encodes) return rows_in_order(conversion, plan, hooks);
    Shared shared;
    shared.conversion = &conversion;
    shared.plan = plan;
    shared.rows_per_chunk = sizes.per_chunk;
    shared.row_text = sizes.row_text;
    shared.rows_per_read = sizes.per_read;
    shared.chunks = sizes.chunks;
    shared.fused = fused;
    WorkerMemory memory[WORKERS_MOST];
    shared.memory = memory;
    shared.caller_encodes = caller_encodes;
    if (shared.caller_encodes) wanted = 1;
    WorkerSizes own;
    own.stored = static_cast<std::size_t>(sizes.per_read * sizes.stored);
    own.unpacked = static_cast<std::size_t>(row_size(plan));
    // Alone, the caller's thread keeps part of a row and takes the rows that
    // reach the next WRITE_ALIGN: up to two rows more than fit in it. So
    // does it with a worker reading ahead, whose slots hold stored rows: the
    // conversion's own way for fused rows.
    std::int64_t aligned_text =
        (std::max<std::int64_t>(1, WRITE_ALIGN / sizes.row_text) + 2) * sizes.row_text;
    if (caller_encodes) {
        // One read for each write's rows: a third as many reads as in
        // pieces of CHUNK_STORED_MOST, 1-1.5% of one processor's time. The
        // stored rows are at most as large as their text.
        shared.rows_per_read = std::max(sizes.per_read, aligned_text / sizes.row_text);
        own.stored = static_cast<std::size_t>(shared.rows_per_read * sizes.stored);
    }
    if (fused && !caller_encodes && conversion.options.threads == THREADS_CONVERSION_CHOOSES) {
        shared.ahead_text = static_cast<char*>(copy_buffer(static_cast<std::size_t>(aligned_text)));
        shared.ahead_capacity = aligned_text;
        shared.read_ahead = shared.ahead_text != nullptr;
    }
    shared.slot_text = caller_encodes      ? aligned_text
                       : shared.read_ahead ? sizes.per_chunk * sizes.stored
                                           : sizes.per_chunk * sizes.row_text;
    own.text = static_cast<std::size_t>(shared.slot_text);
    int ready = shared.caller_encodes ? (prepare_caller(shared, memory[0], own) ? 1 : 0)
                : wanted == 0         ? 0
                                      : prepare_workers(shared, memory, wanted, own);
    shared.yield = ready > 1;
    RowsResult result;
    // Without memory for a worker, or a thread, the rows in order.
    bool done = false;
    if (ready >= 1 && shared.caller_encodes) {
        result = write_aligned(shared, conversion.writer, hooks);
        if (image_resume(conversion.reader) != STATUS_OK && result.outcome == RowsOutcome::DONE) {
            result = RowsResult{RowsOutcome::READ_FAILED, image_error(conversion.reader)};
        }
        done = true;
    } else if (ready >= 1) {
        done = rows_on_workers(shared, ready, conversion, hooks, &result);
    }
    if (shared.caller_encodes) {
        release_caller(shared, memory[0]);
    } else {
        release_memory(memory, ready, shared.slots, shared.ring);
    }
    memory_release_aligned(shared.ahead_text);
    if (!done) result = rows_in_order(conversion, plan, hooks);
    return result;
}

}  // namespace

RowsResult convert_rows(Conversion& conversion, const RowPlan& plan, const ConvertHooks* hooks) {
    RowsResult result = conversion.writer.level == EPS_LEVEL_HEX
                            ? hex_rows(conversion, plan, hooks)
                            : compact_rows(conversion, plan, hooks);
    if (hooks != nullptr && hooks->rows_done != nullptr) hooks->rows_done(hooks->context);
    return result;
}

}  // namespace detail
}  // namespace tavrel
