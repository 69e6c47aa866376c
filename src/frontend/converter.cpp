#include "converter.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../image/image_reader.h"
#include "../text/processor.h"
#include "../text/text_stream.h"

namespace {

char title_copy[TITLE_COPY_SIZE];

// The output being written, for failures and the interrupt handler: only a
// regular file that tavrel created or emptied, and that its name still
// reaches, is ever removed (never a device, a pipe, or another file put in
// its place). Set only while the output may exist.
char interrupt_output_name[4096];
volatile std::sig_atomic_t interrupt_output_active = 0;
dev_t output_device = 0;
ino_t output_inode = 0;

// Async-signal-safe: stat and unlink only.
void remove_output_file() {
    struct stat now {};
    if (::stat(interrupt_output_name, &now) == 0 && S_ISREG(now.st_mode) &&
        now.st_dev == output_device && now.st_ino == output_inode) {
        ::unlink(interrupt_output_name);
    }
}

void on_interrupt(int signal_number) {
    if (interrupt_output_active != 0) remove_output_file();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// The signals whose handler removes the output.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Remembers the freshly opened output when it is a regular file.
void watch_output(const char* name, const TextFileIdentity& opened) {
    if (!opened.regular) return;
    std::size_t length = std::strlen(name);
    if (length >= sizeof interrupt_output_name) return;  // cannot be named again: keep it
    std::memcpy(interrupt_output_name, name, length);
    interrupt_output_name[length] = '\0';
    output_device = static_cast<dev_t>(opened.device);
    output_inode = static_cast<ino_t>(opened.inode);
    interrupt_output_active = 1;
}

void unwatch_output() {
    interrupt_output_active = 0;
}

// Creates the output and registers it for clean-up with the clean-up signals
// blocked in between, so that an interrupt never finds an output it does not
// know of: it leaves a complete file or none.
Status open_watched_output(EpsWriter& writer, const char* name) {
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    for (int signal_number : CLEANUP_SIGNALS) sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    Status status = eps_open(writer);
    if (status == STATUS_OK) watch_output(name, writer.stream.file);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return status;
}

// Closes and deletes a failed output; what close and unlink say is moot.
void discard_output(EpsWriter& writer) {
    (void)text_close(writer.stream);
    if (interrupt_output_active != 0) remove_output_file();
    unwatch_output();
}

bool ascii_equal_ignoring_case(const char* text, const char* lower) {
    for (; *lower != '\0'; ++text, ++lower) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *lower) return false;
    }
    return *text == '\0';
}

// True when output_name names the open input file, however spelt.
bool names_input(const char* output_name, int input_file) {
    struct stat output {};
    struct stat input {};
    if (::stat(output_name, &output) != 0 || ::fstat(input_file, &input) != 0) return false;
    return output.st_dev == input.st_dev && output.st_ino == input.st_ino;
}

// Argument 1 with ".eps" for its extension, or argument 2 as typed.
std::string output_name_for(int argc, char** argv) {
    if (argc > 2) return argv[2];
    std::string name(argv[1], static_cast<std::size_t>(find_extension(argv[1]) - argv[1]));
    return name + ".eps";
}

// The page fields of the writer that the image decides.
void place_image(EpsWriter& writer, const ImageReader& reader) {
    writer.origin_x = PAGE_ORIGIN;
    writer.origin_y = PAGE_ORIGIN;
    writer.width = PAGE_WIDTH;
    writer.height = page_height(reader.width, reader.height, reader.aspect.numerator,
                                reader.aspect.denominator);
    writer.orientation = 0;
}

// False for an image no page can hold (width 0, a height that is not finite,
// a box line too long for its placeholder) and for pixels of no bytes: no
// picture, yet any size of black from an 18-byte file.
bool placeable(const ImageReader& reader) {
    EpsWriter placed;
    place_image(placed, reader);
    return reader.width != 0 && reader.bytes_per_pixel != 0 && std::isfinite(placed.height) &&
           eps_image_box_fits(placed);
}

int say(const char* text) {
    return text_printf(text_console(), "%s", text);
}

}  // namespace

EpsWriter& page_writer() {
    static EpsWriter writer;
    return writer;
}

const char* find_extension(const char* name) {
    return std::strchr(name, '.');
}

const char* find_own_extension(const char* name) {
    const char* component = std::strrchr(name, '/');
    return std::strrchr(component == nullptr ? name : component + 1, '.');
}

int is_image_extension(const char* extension) {
    if (extension == nullptr) return 0;
    if (ascii_equal_ignoring_case(extension, ".pix")) return 1;
    if (ascii_equal_ignoring_case(extension, ".tga")) return 1;
    if (ascii_equal_ignoring_case(extension, ".bpx")) return 1;
    return 0;
}

double page_height(std::uint16_t columns, std::uint16_t rows, std::int16_t numerator,
                   std::int16_t denominator) {
    // Pixel width in points, times the numerator, over the denominator: the
    // pixel height; times the rows. This order fixes the last bits, each step
    // rounded to a double.
    DoubleRounding doubles;
    double pixel_width = PAGE_WIDTH / settled(static_cast<double>(columns));
    return settled(static_cast<double>(rows) * ((static_cast<double>(numerator) * pixel_width) /
                                                static_cast<double>(denominator)));
}

Status setup_page(const char* output_name) {
    EpsWriter& writer = page_writer();
    const ImageReader& reader = image_reader();
    writer.file_name = output_name;
    if (open_watched_output(writer, output_name) != STATUS_OK) return STATUS_OUTPUT_NOT_OPENED;
    place_image(writer, reader);
    std::size_t length = std::strlen(output_name);
    if (length >= sizeof title_copy) length = sizeof title_copy - 1;
    std::memcpy(title_copy, output_name, length);
    title_copy[length] = '\0';
    writer.title = title_copy;
    writer.creator = PAGE_CREATOR;
    return eps_begin_document(writer);
}

Status convert_image(const char* output_name, std::int32_t first_column, std::int32_t first_row,
                     std::int32_t last_column, std::int32_t last_row) {
    EpsWriter& writer = page_writer();
    Status status = setup_page(output_name);
    if (status == STATUS_OUTPUT_NOT_OPENED) return STATUS_FAILED;  // nothing was created
    if (status != STATUS_OK) {
        discard_output(writer);
        return STATUS_FAILED;
    }
    // The prologue and the rows describe the range that is converted.
    std::int32_t columns = last_column - first_column + 1;
    std::int32_t rows = last_row - first_row + 1;
    if (columns < 0 || rows < 0 || eps_begin_image(writer, columns, rows, 1) != STATUS_OK) {
        discard_output(writer);
        return STATUS_FAILED;
    }
    // Exactly one row: an unpacking step that ran past its pixels would show.
    std::size_t row_size = static_cast<std::size_t>(columns) * 3;
    std::uint8_t* rgb_row = static_cast<std::uint8_t*>(std::malloc(row_size == 0 ? 1 : row_size));
    if (rgb_row == nullptr) {
        discard_output(writer);
        return STATUS_FAILED;
    }
    TextStream& console = text_console();
    bool failed = false;
    for (std::int32_t row = first_row; row <= last_row; ++row) {
        if (image_read_row(first_column, last_column, row, rgb_row) != STATUS_OK) {
            failed = true;
            break;
        }
        text_printf(console, "\rLine %d ", row);
        if (eps_write_hex_row(writer, rgb_row, columns, 1) != STATUS_OK) {
            failed = true;
            break;
        }
    }
    text_printf(console, "\n");
    std::free(rgb_row);
    if (!failed && eps_end_image(writer) == STATUS_OK && eps_show_page(writer) == STATUS_OK &&
        eps_finish(writer) == STATUS_OK) {
        unwatch_output();
        return STATUS_OK;
    }
    discard_output(writer);
    return STATUS_FAILED;
}

int tavrel_main(int argc, char** argv) {
    TextStream& console = text_console();
    say("\nVeltra/16/32 PIX to Color EPSF conversion utility");
    say("\ntavrel by Morvane Inc., free software under the MIT licence\n");
    int exit_status = EXIT_CONVERTED;
    if (argc < 2) {
        say("\nUsage: tavrelf filename.pix [newname]\n");
        exit_status = EXIT_USAGE;
    } else if (is_image_extension(find_extension(argv[1])) == 0) {
        say("\nUsage: tavrel filename.pix [newname]\n");
        exit_status = EXIT_USAGE;
    } else if (argc > 2 && is_image_extension(find_own_extension(argv[2])) != 0) {
        // A shell's wildcard gave several images: the second is no output.
        text_printf(console, "\n\aOutput %s is an image: convert one image at a time\n", argv[2]);
        exit_status = EXIT_USAGE;
    } else if (image_open(argv[1]) != STATUS_OK) {
        text_printf(console, "\n\aUnable to process %s\n", argv[1]);
        (void)image_close();
        exit_status = EXIT_UNABLE_TO_PROCESS;
    } else {
        const ImageReader& reader = image_reader();
        std::string output_name = output_name_for(argc, argv);
        if (!placeable(reader)) {
            text_printf(console, "\n\aUnable to process %s\n", argv[1]);
            exit_status = EXIT_UNABLE_TO_PROCESS;
        } else if (names_input(output_name.c_str(), reader.file.descriptor)) {
            text_printf(console, "\n\aOutput %s is the input file\n", output_name.c_str());
            exit_status = EXIT_UNABLE_TO_PROCESS;
        } else {
            if (convert_image(output_name.c_str(), 0, 0, reader.width - 1, reader.height - 1) !=
                STATUS_OK) {
                say("\n\aError making EPS file");
                exit_status = EXIT_CONVERSION_FAILED;
            }
        }
        (void)image_close();
    }
    (void)text_flush(console);
    return exit_status;
}

void install_interrupt_cleanup() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int signal_number : CLEANUP_SIGNALS) sigaction(signal_number, &action, nullptr);
    // A file size limit makes the write fail instead, and that is reported.
    std::signal(SIGXFSZ, SIG_IGN);
}
