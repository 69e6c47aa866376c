#include <tavrel/base/status.h>

namespace tavrel {

const char* status_name(Status status) {
    switch (status) {
        case STATUS_OK:
            return "STATUS_OK";
        case STATUS_NO_MEMORY:
            return "STATUS_NO_MEMORY / STATUS_OPEN_FAILED";
        case STATUS_IO_FAILED:
            return "STATUS_IO_FAILED";
        case STATUS_BAD_LAYOUT:
            return "STATUS_BAD_LAYOUT";
        case STATUS_BAD_PIXEL_SIZE:
            return "STATUS_BAD_PIXEL_SIZE";
        case STATUS_UNPLACEABLE:
            return "STATUS_UNPLACEABLE";
        case STATUS_OUTPUT_IS_INPUT:
            return "STATUS_OUTPUT_IS_INPUT";
        case STATUS_NOT_TRUE_COLOUR:
            return "STATUS_NOT_TRUE_COLOUR / STATUS_OUTPUT_NOT_OPENED / STATUS_FAILED";
    }
    return "(not a status)";
}

}  // namespace tavrel
