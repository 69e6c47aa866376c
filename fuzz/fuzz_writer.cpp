// Random sequences of the writer's public operations with hostile arguments
// (NaN, infinities, huge values, negative counts, hidden objects, failing
// writes) on instance records, with the checks a caller relies on: once an
// operation has failed on a failed stream every later one fails; lines end
// in CR LF only; no "nan" or "inf" text; after a successful eps_finish the
// box line stands where the placeholder was.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tavrel/eps/eps_writer.h>

using namespace tavrel;

namespace {

// Turns the input bytes into a run of writer calls on an in-memory stream and aborts when a rule
// of the output is broken. The first bytes set the write that fails, the flushing, the title and
// the geometry; after that one byte picks each operation and the bytes behind it supply the
// arguments. Output passes through memory_write and memory_seek into a Memory, so the whole text
// can be searched once the stream is done. A scratch document runs first, because some writer
// state carries over from one document to the next.
struct Memory {
    std::string bytes;
    // Falls below bytes.size() after a seek back; the next write then replaces bytes instead of
    // appending.
    std::size_t position = 0;
    // Counts calls, not parts, the failing one included.
    long writes = 0;
    long fail_at = 0;  // that write fails (0: none)
};

// Stores the parts one after another and returns their total size. A planned failure returns
// before anything is stored and hits one call only: later calls would succeed again, so a lasting
// failure has to come from the stream's own status.
std::int64_t memory_write(void* context, const TextPart* parts, int count) {
    Memory& memory = *static_cast<Memory*>(context);
    // Counting starts at 1, so a fail_at of 0 matches no call and 3 fails the third.
    if (++memory.writes == memory.fail_at) return -1;
    std::int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        // With 10 bytes held, position 8 and a part of 5, the text grows to 13 and bytes 8 to 12
        // are replaced.
        if (memory.position + parts[i].size > memory.bytes.size()) {
            memory.bytes.resize(memory.position + parts[i].size);
        }
        memory.bytes.replace(memory.position, parts[i].size, parts[i].data, parts[i].size);
        memory.position += parts[i].size;
        total += static_cast<std::int64_t>(parts[i].size);
    }
    return total;
}

int memory_seek(void* context, std::int64_t position) {
    Memory& memory = *static_cast<Memory*>(context);
    // The end itself is allowed, for appending. Past it is refused, which keeps position within
    // bytes and writes free of gaps.
    if (position < 0 || static_cast<std::size_t>(position) > memory.bytes.size()) return -1;
    memory.position = static_cast<std::size_t>(position);
    return 0;
}

// Aborts so that the fuzzer records the input as a crash; unlike assert it also works with NDEBUG
// defined.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Reads the fuzzer's bytes as arguments.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    // Gives 0 once the input is used up, so an operation cut short still gets defined arguments:
    // number() then yields NAN.
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::int32_t integer() {
        std::uint32_t value = 0;
        // First byte highest: 0, 0, 1, 2 gives 258. The shifts are done unsigned because the top
        // bit may be set.
        for (int i = 0; i < 4; ++i) value = value << 8 | byte();
        return static_cast<std::int32_t>(value);
    }
    // Mostly ordinary values, sometimes the hostile ones.
    double number() {
        switch (byte() % 8) {
            case 0:
                return NAN;
            case 1:
                return INFINITY;
            case 2:
                return -INFINITY;
            case 3:
                return 1e300 * (byte() % 2 == 0 ? 1 : -1);
            default:
                // Keeps the low 16 bits as a signed count of quarters, from -8192 to 8191.75: 6
                // becomes 1.5.
                return static_cast<double>(static_cast<std::int16_t>(integer())) / 4.0;
        }
    }
    // Letters that can never spell "nan" or "inf", digits and blanks.
    std::string word() {
        std::string text;
        // Up to 11 characters. The alphabet has exactly 16, so the index cannot reach its
        // terminating zero.
        for (int length = byte() % 12; length > 0; --length)
            text += "PQRSTUVWXYZ0123 "[byte() % 16];
        return text;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    {
        // The column outlives documents: every input starts it at a line's
        // start, so that a finding replays.
        Memory scratch;
        TextSink sink;
        sink.context = &scratch;
        sink.write = memory_write;
        EpsWriter writer;
        require(text_open_sink(writer.stream, sink) == STATUS_OK, "open");
        require(eps_break_line(writer) == STATUS_OK, "line end");
    }
    // Declared before the sink and the writer, hence destroyed after them: the context pointer
    // stays valid as long as they live.
    Memory memory;
    // One first byte in four plans a failure, at call 1 to 64: bytes 4 and 70 make the seventh
    // write fail.
    memory.fail_at = in.byte() % 4 == 0 ? 1 + in.byte() % 64 : 0;
    TextSink sink;
    sink.context = &memory;
    sink.write = memory_write;
    sink.seek = memory_seek;
    EpsWriter writer;
    require(text_open_sink(writer.stream, sink) == STATUS_OK, "open");
    writer.stream.flush_each_write = in.byte() % 2 == 0;
    // Kept in a local because the characters behind c_str() must outlast the assignment to
    // writer.title.
    std::string title = in.word();
    writer.title = title.c_str();
    writer.origin_x = in.number();
    writer.origin_y = in.number();
    writer.width = in.number();
    writer.height = in.number();
    writer.orientation = static_cast<std::int16_t>(in.byte() % 2);
    // Noted, not required: hostile geometry or a failing write may refuse the start, and the
    // operations below are tried all the same.
    bool begun = eps_begin_document(writer) == STATUS_OK;
    bool finished = false;
    std::uint8_t row[3 * 64];
    for (std::size_t i = 0; i < sizeof row; ++i) row[i] = static_cast<std::uint8_t>(i * 37);
    // Each turn consumes at least the selecting byte, so the loop ends. A failed eps_finish does
    // not end it.
    while (in.size > 0 && !finished) {
        // Taken before the operation, so the call that first breaks the stream is not judged by
        // its own failure.
        bool failed_before = text_status(writer.stream) != STATUS_OK;
        bool an_operation = true;  // eps_extend_bbox has no status
        Status status = STATUS_OK;
        VectorObject object;
        switch (in.byte() % 16) {
            case 0:
                status = eps_moveto(writer, in.number(), in.number());
                break;
            case 1:
                status = eps_lineto(writer, in.number(), in.number());
                break;
            case 2:
                status = eps_newpath(writer);
                break;
            case 3:
                status = eps_set_colour(writer, {in.byte(), in.byte(), in.byte()});
                break;
            case 4:
                status = eps_comment(writer, in.word().c_str());
                break;
            case 5:
                status = eps_token(writer, in.word().c_str());
                break;
            case 6:
            case 7:
                (void)vector_object_set_procedure(object, in.word().c_str());
                object.fill = static_cast<std::int16_t>(in.byte() % 2);
                object.stroke = static_cast<std::int16_t>(in.byte() % 2);
                object.visible = static_cast<std::int16_t>(in.byte() % 2);
                object.line_width = in.number();
                object.offset_x = in.number();
                object.offset_y = in.number();
                status = in.byte() % 2 == 0 ? eps_draw_placed_object(writer, object)
                                            : eps_draw_coloured_object(writer, object);
                break;
            case 8:
                status = eps_define_procedures(writer, static_cast<std::int16_t>(in.byte() % 3));
                break;
            case 9:
                // The remainder keeps its sign, so sizes run from -99 to 99, zero included.
                status =
                    eps_begin_image(writer, in.integer() % 100, in.integer() % 100, in.byte() % 2);
                break;
            case 10:
                // From -64 to 64; row holds 64 groups of three bytes.
                status = eps_write_hex_row(writer, row, in.integer() % 65, in.byte() % 2);
                break;
            case 11:
                status = eps_advance_columns(writer, static_cast<std::int16_t>(in.byte()));
                break;
            case 12:
                status = eps_end_image(writer);
                break;
            case 13:
                status = eps_end_vector_document(writer);
                break;
            case 14:
                eps_extend_bbox(writer, in.number(), in.number());
                // status is still STATUS_OK here, which on a failed stream would trip the check
                // below.
                an_operation = false;
                break;
            default:
                status = eps_finish(writer);
                finished = status == STATUS_OK;
                break;
        }
        // Works one way only: an operation may also fail on a healthy stream, as when it refuses
        // its arguments.
        require(!(an_operation && failed_before && status == STATUS_OK),
                "a success after the stream failed");
    }
    // Comes before the checks, which read what the stream has delivered to memory.
    if (!finished) (void)text_close(writer.stream);
    const std::string& bytes = memory.bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') require(i > 0 && bytes[i - 1] == '\r', "LF only after CR");
        if (bytes[i] == '\r') require(i + 1 < bytes.size() && bytes[i + 1] == '\n', "CR then LF");
    }
    require(bytes.find("nan") == std::string::npos && bytes.find("inf") == std::string::npos,
            "no nan or inf text");
    // Both are needed: without a successful begin there need be no placeholder to compare with.
    if (finished && begun) {
        require(bytes.compare(static_cast<std::size_t>(writer.placeholder_position), 15,
                              "%%BoundingBox: ") == 0,
                "the box line where the placeholder was");
    }
    return 0;
}
