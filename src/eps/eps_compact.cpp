// The compact form's image: a dictionary, its data run-length or Flate
// coded and then ASCII85, in constant memory.
#include <new>

#include <tavrel/eps/eps_compact.h>
#include <tavrel/eps/eps_filters.h>

namespace tavrel {

struct EpsImageData {
    explicit EpsImageData(TextStream& stream)
        : ascii85(stream), run_length(ascii85.output()), flate(ascii85.output()) {}
    int level = 0;
    std::int64_t expected = 0;  // bytes the rows will give
    std::int64_t written = 0;   // bytes given so far
    Ascii85Encoder ascii85;
    RunLengthEncoder run_length;
    FlateEncoder flate;
};

void eps_release_image_data(EpsWriter& writer) {
    delete writer.image_data;
    writer.image_data = nullptr;
}

Status eps_begin_compact_image(EpsWriter& writer, std::int32_t columns, std::int32_t rows,
                               int components) {
    TextStream& out = writer.stream;
    if (writer.image_data != nullptr) return STATUS_IO_FAILED;  // one image at a time
    const char* space = components == 1 ? "/DeviceGray" : "/DeviceRGB";
    if (text_printf(out, "%s setcolorspace\n", space) < 0) return STATUS_IO_FAILED;
    if (columns == 0 || rows == 0) return STATUS_OK;  // nothing to paint: no dictionary
    EpsImageData* data = new (std::nothrow) EpsImageData(out);
    if (data == nullptr) return STATUS_IO_FAILED;
    data->level = writer.level;
    data->expected = static_cast<std::int64_t>(columns) * rows * components;
    if (writer.level == EPS_LEVEL_3 && data->flate.open() != STATUS_OK) {
        delete data;
        return STATUS_IO_FAILED;
    }
    writer.image_data = data;
    const char* filter = writer.level == EPS_LEVEL_3 ? "/FlateDecode" : "/RunLengthDecode";
    const char* decode = components == 1 ? "[0 1]" : "[0 1 0 1 0 1]";
    if (text_printf(out,
                    "2 dict begin\n"
                    "/source currentfile /ASCII85Decode filter def\n"
                    "/data source %s filter def\n"
                    "<< /ImageType 1 /Width %d /Height %d /BitsPerComponent 8\n"
                    "/Decode %s /ImageMatrix [%d 0 0 %d 0 0] /DataSource data >>\n"
                    "image\n",
                    filter, columns, rows, decode, columns, rows) < 0) {
        return STATUS_IO_FAILED;
    }
    return STATUS_OK;
}

Status eps_write_compact_bytes(EpsWriter& writer, const std::uint8_t* bytes, std::int64_t count) {
    EpsImageData* data = writer.image_data;
    if (count == 0) return text_status(writer.stream);
    // More than the dictionary declared would be read as the program's text.
    if (data == nullptr || count < 0 || count > data->expected - data->written) {
        return STATUS_IO_FAILED;
    }
    data->written += count;
    std::size_t size = static_cast<std::size_t>(count);
    return data->level == EPS_LEVEL_3 ? data->flate.write(bytes, size)
                                      : data->run_length.write(bytes, size);
}

Status eps_end_compact_image(EpsWriter& writer) {
    EpsImageData* data = writer.image_data;
    Status status = STATUS_OK;
    if (data != nullptr) {
        // Fewer bytes than declared would leave the image reading on into the
        // program's text.
        if (data->written != data->expected) status = STATUS_IO_FAILED;
        if (status == STATUS_OK) {
            status = data->level == EPS_LEVEL_3 ? data->flate.finish() : data->run_length.finish();
        }
        if (status == STATUS_OK) status = data->ascii85.finish();
        if (status == STATUS_OK &&
            text_printf(writer.stream, "data flushfile source flushfile\nend\n") < 0) {
            status = STATUS_IO_FAILED;
        }
        eps_release_image_data(writer);
    }
    if (status == STATUS_OK && text_printf(writer.stream, "grestore\n") < 0) {
        status = STATUS_IO_FAILED;
    }
    return status;
}

}  // namespace tavrel
