// tavrel FILE.PIX [NEWNAME]: converts one TGA image to an EPS file.
#include <tavrel/frontend/command_line.h>
#include <tavrel/frontend/interrupts.h>

int main(int argc, char** argv) {
    // Process-wide state belongs here: the conversion itself changes none.
    install_interrupt_cleanup();
    return tavrel_main(argc, argv);
}
