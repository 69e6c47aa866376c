// The README's library example: a red triangle, 100 points a side, in triangle.eps.
#include <tavrel/eps/eps_writer.h>

int main() {
    using namespace tavrel;  // the library's names
    EpsWriter writer;
    writer.file_name = "triangle.eps";
    writer.origin_x = writer.origin_y = 72;
    if (eps_open(writer) != STATUS_OK || eps_begin_document(writer) != STATUS_OK) return 1;
    bool ok = eps_define_procedures(writer, 1) == STATUS_OK &&
              eps_set_colour(writer, {255, 0, 0}) == STATUS_OK &&
              eps_newpath(writer) == STATUS_OK && eps_moveto(writer, 0, 0) == STATUS_OK &&
              eps_lineto(writer, 100, 0) == STATUS_OK && eps_lineto(writer, 50, 87) == STATUS_OK &&
              eps_closepath(writer) == STATUS_OK && eps_fill(writer) == STATUS_OK &&
              eps_end_vector_document(writer) == STATUS_OK;
    return ok && eps_finish(writer) == STATUS_OK ? 0 : 1;
}
