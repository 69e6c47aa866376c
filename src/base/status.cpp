/*
 * Turns a Status into its enumerator's spelling as a constant string; a value outside the
 * enumeration gets a fixed text.
 */
#include <tavrel/base/status.h>

namespace tavrel {

const char* status_name(Status status) {
    switch (status) {
        case STATUS_OK:
            return "STATUS_OK";
        case STATUS_OPEN_FAILED:
            return "STATUS_OPEN_FAILED";
        case STATUS_IO_FAILED:
            return "STATUS_IO_FAILED";
    }
    return "(not a status)";
}

}  // namespace tavrel
