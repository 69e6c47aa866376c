// A small picture drawn with the EPS writer's vector interface: a starting
// point for library users.
//
//   vector_drawing OUT.eps [grey]
//
// On a 200 x 200 point area at 72/72: a red filled square at (20..80,
// 20..80), a blue triangle at the upper right, a green filled and black
// stroked placed box at offset (120, 20), and an orange/black coloured disc
// of the caller's own procedure around (50, 150).
#include <cstdio>
#include <cstring>

#include <tavrel/eps/eps_writer.h>

using namespace tavrel;

namespace {

Status draw(EpsWriter& writer, bool grey) {
    Status status = eps_define_procedures(writer, grey ? 0 : 1);
    if (status != STATUS_OK) return status;
    eps_extend_bbox(writer, 0, 0);
    eps_extend_bbox(writer, 200, 200);

    // A filled square, built from path commands.
    if ((status = eps_comment(writer, " red square")) != STATUS_OK) return status;
    if ((status = eps_set_colour(writer, {255, 0, 0})) != STATUS_OK) return status;
    if ((status = eps_newpath(writer)) != STATUS_OK) return status;
    if ((status = eps_moveto(writer, 20, 20)) != STATUS_OK) return status;
    if ((status = eps_lineto(writer, 80, 20)) != STATUS_OK) return status;
    if ((status = eps_lineto(writer, 80, 80)) != STATUS_OK) return status;
    if ((status = eps_lineto(writer, 20, 80)) != STATUS_OK) return status;
    if ((status = eps_closepath(writer)) != STATUS_OK) return status;
    if ((status = eps_fill(writer)) != STATUS_OK) return status;

    // A triangle, filled in blue.
    if ((status = eps_comment(writer, " blue triangle")) != STATUS_OK) return status;
    if ((status = eps_set_colour(writer, {0, 0, 255})) != STATUS_OK) return status;
    if ((status = eps_newpath(writer)) != STATUS_OK) return status;
    if ((status = eps_moveto(writer, 120, 120)) != STATUS_OK) return status;
    if ((status = eps_lineto(writer, 190, 120)) != STATUS_OK) return status;
    if ((status = eps_lineto(writer, 155, 190)) != STATUS_OK) return status;
    if ((status = eps_closepath(writer)) != STATUS_OK) return status;
    if ((status = eps_fill(writer)) != STATUS_OK) return status;

    // Procedures for the objects: a 60-point box and a disc of radius 25.
    if ((status = eps_break_line(writer)) != STATUS_OK) return status;
    if ((status = eps_token(writer, "/BOX { n 0 0 m 60 0 l 60 60 l 0 60 l c } def")) != STATUS_OK) {
        return status;
    }
    if ((status = eps_token(writer, "/DISC { n 50 150 25 0 360 arc c } def")) != STATUS_OK) {
        return status;
    }

    VectorObject box;
    if ((status = vector_object_set_procedure(box, "BOX")) != STATUS_OK) return status;
    box.fill = 1;
    box.visible = 1;
    box.offset_x = 120;
    box.offset_y = 20;
    box.paint_colour = {0, 160, 0};
    if ((status = eps_draw_placed_object(writer, box)) != STATUS_OK) return status;

    VectorObject disc;
    if ((status = vector_object_set_procedure(disc, "DISC")) != STATUS_OK) return status;
    disc.fill = 1;
    disc.stroke = 1;
    disc.line_width = 2;
    disc.fill_colour = {255, 128, 0};
    disc.stroke_colour = {0, 0, 0};
    return eps_draw_coloured_object(writer, disc);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vector_drawing OUT.eps [grey]\n");
        return 2;
    }
    bool grey = argc > 2 && std::strcmp(argv[2], "grey") == 0;
    EpsWriter writer;
    writer.file_name = argv[1];
    if (eps_open(writer) != STATUS_OK) {
        std::fprintf(stderr, "vector_drawing: cannot create %s\n", argv[1]);
        return 1;
    }
    writer.title = "vector drawing";
    writer.creator = "tavrel vector example";
    writer.origin_x = 72;
    writer.origin_y = 72;
    Status status = eps_begin_document(writer);
    if (status == STATUS_OK) status = draw(writer, grey);
    if (status == STATUS_OK) status = eps_end_vector_document(writer);
    if (status == STATUS_OK) status = eps_finish(writer);
    if (status != STATUS_OK) {
        (void)text_close(writer.stream);
        std::remove(argv[1]);
        std::fprintf(stderr, "vector_drawing: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
