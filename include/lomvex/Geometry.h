// Points, sizes and rectangles in screen points (y grows downwards).
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace lomvex {

// A point.
struct Point {
    double x = 0;  // from the left
    double y = 0;  // from the top
    // Equal when both coordinates are.
    // @{
    bool operator==(const Point& o) const { return x == o.x && y == o.y; }
    bool operator!=(const Point& o) const { return !(*this == o); }
    // @}
};

// A width and a height.
struct Size {
    double width = 0;   // in points
    double height = 0;  // in points
    // Equal when both dimensions are.
    // @{
    bool operator==(const Size& o) const { return width == o.width && height == o.height; }
    bool operator!=(const Size& o) const { return !(*this == o); }
    // @}
};

// A rectangle: its top-left corner and its size.
struct Rect {
    Point origin;  // the top-left corner
    Size size;     // the width and height
    // Equal when origin and size are.
    // @{
    bool operator==(const Rect& o) const { return origin == o.origin && size == o.size; }
    bool operator!=(const Rect& o) const { return !(*this == o); }
    // @}

    // The left, top, right and bottom edges, and the middle across and down.
    // @{
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    // @}
    // True when it covers no area.
    bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
    // True when the two share some area.
    bool intersects(const Rect& other) const {
        if (isEmpty() || other.isEmpty()) return false;
        return std::max(minX(), other.minX()) < std::min(maxX(), other.maxX()) &&
               std::max(minY(), other.minY()) < std::min(maxY(), other.maxY());
    }
};

// The rectangle at (x, y) of width w and height h.
inline Rect makeRect(double x, double y, double w, double h) {
    return Rect{{x, y}, {w, h}};
}

// "{x, y}" and "{{x, y}, {w, h}}", the platform's text forms, with "%g" numbers.
// @{
inline std::string toString(const Point& p) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "{%g, %g}", p.x, p.y);
    return buffer;
}
inline std::string toString(const Rect& r) {
    char buffer[192];
    std::snprintf(buffer, sizeof buffer, "{{%g, %g}, {%g, %g}}", r.origin.x, r.origin.y,
                  r.size.width, r.size.height);
    return buffer;
}
// @}

}  // namespace lomvex
