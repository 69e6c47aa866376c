// tavrel FILE.PIX [NEWNAME]: converts one TGA image to an EPS file.
#include <tavrel/frontend/command_line.h>
#include <tavrel/program/interrupts.h>
#include <tavrel/program/process.h>

int main(int argc, char** argv) {
    // Process-wide state belongs here: the conversion itself changes none.
    tavrel::install_interrupt_cleanup();
    tavrel::program_binary_console();
    int count = 0;
    char** arguments = tavrel::program_arguments(argc, argv, &count);
    return tavrel::tavrel_main(count, arguments);
}
