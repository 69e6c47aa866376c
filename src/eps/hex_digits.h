// The EPS raster's hex digits: two uppercase digits per byte value, high
// half first, for the writer's hex rows and the conversion's fused rows.
// Internal to the tree, not installed.
#pragma once

namespace tavrel {

struct HexPairs {
    char digits[256][2];
    constexpr HexPairs() : digits() {
        const char* alphabet = "0123456789ABCDEF";
        for (int value = 0; value < 256; ++value) {
            digits[value][0] = alphabet[value >> 4];
            digits[value][1] = alphabet[value & 15];
        }
    }
};
inline constexpr HexPairs HEX_PAIRS;

}  // namespace tavrel
