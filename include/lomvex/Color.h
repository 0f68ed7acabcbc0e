// A colour: red, green, blue and alpha from 0 to 1.
#pragma once

namespace lomvex {

struct Color {
    double red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Color& o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
    bool operator!=(const Color& o) const { return !(*this == o); }
    static Color white() { return {1, 1, 1, 1}; }
    static Color black(double alpha = 1) { return {0, 0, 0, alpha}; }
    static Color clear() { return {0, 0, 0, 0}; }
};

}  // namespace lomvex
