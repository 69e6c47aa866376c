/*
 * Pushes a list of parts through a sink until nothing is left.
 */
#include <tavrel/text/text_sink.h>

namespace tavrel {

int text_sink_write_all(const TextSink& sink, TextPart* parts, int count) {
    while (count > 0) {
        if (parts->size == 0) {
            ++parts;
            --count;
            continue;
        }
        std::int64_t written = sink.write(sink.context, parts, count);
        if (written <= 0) return -1;
        std::size_t done = static_cast<std::size_t>(written);
        // Steps over the parts written whole: 5 bytes written of parts sized 3 and 4 leave 2 of
        // the second.
        while (count > 0 && done >= parts->size) {
            done -= parts->size;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->data += done;
            parts->size -= done;
        }
    }
    return 0;
}

}  // namespace tavrel
