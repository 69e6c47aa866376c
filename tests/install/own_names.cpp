// A caller with names of its own that the library also has: they must not
// collide, since the library's are in namespace tavrel. Converts IN OUT.
#include <cstdio>

#include <tavrel/convert/convert.h>

struct FileIdentity {
    int serial = 0;
};
bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.serial == b.serial;
}
enum Status { MINE_OK, MINE_FAILED };
struct Conversion {
    Status status = MINE_OK;
};
double page_height(double points) {
    return points * 2;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    Conversion mine;
    FileIdentity a, b;
    if (!same_file(a, b) || page_height(1.5) != 3.0 || mine.status != MINE_OK) return 3;
    tavrel::Conversion conversion;
    if (tavrel::convert_file(conversion, argv[1], argv[2], nullptr) != tavrel::CONVERT_OK) {
        char reason[256];
        std::fprintf(stderr, "%s\n",
                     tavrel::convert_failure_text(conversion, reason, sizeof reason));
        return 1;
    }
    return 0;
}
