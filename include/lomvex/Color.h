// A colour: red, green, blue and alpha from 0 to 1.
#pragma once

namespace lomvex {

// A colour with its alpha; the default is clear.
struct Color {
    double red = 0;    // from 0 to 1
    double green = 0;  // from 0 to 1
    double blue = 0;   // from 0 to 1
    double alpha = 0;  // from 0 (transparent) to 1 (opaque)
    // Equal when every component is.
    // @{
    bool operator==(const Color& o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
    bool operator!=(const Color& o) const { return !(*this == o); }
    // @}
    // Opaque white.
    static Color white() { return {1, 1, 1, 1}; }
    // Black at `alpha`.
    static Color black(double alpha = 1) { return {0, 0, 0, alpha}; }
    // Fully transparent.
    static Color clear() { return {0, 0, 0, 0}; }
};

}  // namespace lomvex
