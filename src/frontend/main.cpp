// tavrel FILE.PIX [NEWNAME]: converts one TGA image to an EPS file.
#include <tavrel/frontend/command_line.h>
#include <tavrel/frontend/interrupts.h>
#include <tavrel/frontend/process.h>

int main(int argc, char** argv) {
    // Process-wide state belongs here: the conversion itself changes none.
    install_interrupt_cleanup();
    program_binary_console();
    int count = 0;
    char** arguments = program_arguments(argc, argv, &count);
    return tavrel_main(count, arguments);
}
