#include <cstdint>
#include <cstring>
#include <string>

#include <tavrel/base/file_io.h>
#include <tavrel/convert/convert.h>
#include <tavrel/frontend/command_line.h>
#include <tavrel/frontend/console.h>
#include <tavrel/program/image_name.h>
#include <tavrel/program/interrupts.h>
#include <tavrel/text/text_format.h>

namespace tavrel {

namespace {

// Argument 1 with ".eps" for its extension, or argument 2 as typed.
std::string output_name_for(int argc, char** argv) {
    if (argc > 2) return argv[2];
    std::string name(argv[1], static_cast<std::size_t>(find_extension(argv[1]) - argv[1]));
    return name + ".eps";
}

// True when name reaches the file, pipe or device that standard output is.
bool is_console_output(const char* name) {
    return same_file(file_identity_of_name(name),
                     file_identity_of_descriptor(FILE_STANDARD_OUTPUT));
}

void failure_reason(const Conversion& conversion) {
    char buffer[256];
    console_reason(conversion.failure.file,
                   convert_failure_text(conversion, buffer, sizeof buffer));
}

// An image whose descriptor says it is stored top row first or right to
// left is painted in stored order all the same: a line on standard error
// says so (standard output and the file keep their bytes).
void stored_order_note(const Conversion& conversion) {
    std::uint8_t descriptor = conversion.reader.header.descriptor;
    bool top_first = (descriptor & IMAGE_TOP_FIRST) != 0;
    bool right_to_left = (descriptor & IMAGE_RIGHT_TO_LEFT) != 0;
    if (!top_first && !right_to_left) return;
    console_reason(conversion.input_name,
                   top_first && right_to_left
                       ? "stored top row first and right to left, painted in stored order "
                         "(upside down and mirrored); tavrel-batch --origin paints it as meant"
                   : top_first ? "stored top row first, painted in stored order (upside down); "
                                 "tavrel-batch --origin paints it upright"
                               : "stored right to left, painted in stored order (mirrored); "
                                 "tavrel-batch --origin paints it unmirrored");
}

// "\rLine N " on the console for a row, spelt here: a formatted write for
// each row cost a large image 2% of its time on one processor.
void report_row(std::int32_t row) {
    char text[24] = "\rLine ";
    std::size_t size = 6 + format_int(row, text + 6);
    text[size++] = ' ';
    (void)text_write_bytes(console(), text, size);
}

// The hooks of the program's conversion: the interrupt clean-up knows the
// output from its creation on, and the console counts the rows.
ConvertHooks program_hooks() {
    ConvertHooks hooks;
    hooks.creating = [](void*) { interrupts_creating(); };
    hooks.created = [](void*, const Conversion& conversion) { interrupts_created(conversion); };
    hooks.row = [](void*, std::int32_t row) { report_row(row); };
    hooks.rows_done = [](void*) { (void)text_printf(console(), "\n"); };
    return hooks;
}

// The conversion of argv[1] once the names have passed; the exit status.
int convert_named(int argc, char** argv) {
    TextStream& out = console();
    Conversion conversion;
    ConvertStatus opened = convert_open(conversion, argv[1]);
    if (opened != CONVERT_OK) {
        if (opened == CONVERT_NO_MEMORY) console_say("\nInsufficient system memory\n");
        (void)text_printf(out, "\n\aUnable to process %s\n", argv[1]);
        failure_reason(conversion);
        convert_close(conversion);
        return EXIT_UNABLE_TO_PROCESS;
    }
    std::string output_name = output_name_for(argc, argv);
    int exit_status = EXIT_CONVERTED;
    if (is_console_output(output_name.c_str())) {
        // The console's text would be written into the document.
        (void)text_printf(out, "\n\aOutput %s is the console output\n", output_name.c_str());
        console_reason(output_name.c_str(), "the output is standard output");
        exit_status = EXIT_UNABLE_TO_PROCESS;
    } else {
        stored_order_note(conversion);
        ConvertHooks hooks = program_hooks();
        ConvertStatus status = convert_to(conversion, output_name.c_str(), &hooks);
        interrupts_forget_output();
        if (status == CONVERT_OUTPUT_IS_INPUT) {
            (void)text_printf(out, "\n\aOutput %s is the input file\n", output_name.c_str());
            failure_reason(conversion);
            exit_status = EXIT_UNABLE_TO_PROCESS;
        } else if (status != CONVERT_OK) {
            console_say("\n\aError making EPS file");
            failure_reason(conversion);
            exit_status = EXIT_CONVERSION_FAILED;
        }
    }
    convert_close(conversion);
    return exit_status;
}

}  // namespace

const char* find_extension(const char* name) {
    return std::strchr(name, '.');
}

const char* find_own_extension(const char* name) {
    const char* component = std::strrchr(name, '/');
    return std::strrchr(component == nullptr ? name : component + 1, '.');
}

int tavrel_main(int argc, char** argv) {
    TextStream& out = console();
    console_say("\nVeltra/16/32 PIX to Color EPSF conversion utility");
    console_say("\ntavrel by Morvane Inc., free software under the MIT licence\n");
    int exit_status = EXIT_CONVERTED;
    if (argc < 2) {
        console_say("\nUsage: tavrelf filename.pix [newname]\n");
        console_reason(nullptr, "no input file named; usage: tavrel FILE.PIX [NEWNAME]");
        exit_status = EXIT_USAGE;
    } else if (is_image_extension(find_extension(argv[1])) == 0) {
        console_say("\nUsage: tavrel filename.pix [newname]\n");
        console_reason(argv[1],
                       "not a .pix, .tga or .bpx name (the extension starts at the first '.')");
        exit_status = EXIT_USAGE;
    } else if (argc > 2 && is_image_extension(find_own_extension(argv[2])) != 0) {
        // A shell's wildcard gave several images: the second is no output.
        (void)text_printf(out, "\n\aOutput %s is an image: convert one image at a time\n", argv[2]);
        console_reason(argv[2], "an output named as an image; convert one image at a time");
        exit_status = EXIT_USAGE;
    } else {
        exit_status = convert_named(argc, argv);
    }
    (void)text_flush(out);
    return exit_status;
}

}  // namespace tavrel
