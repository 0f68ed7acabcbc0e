#include "platform/ui/Controls.h"

#include <cmath>

namespace lomvex {
namespace {

// The advances of `text`'s characters (UTF-8 code points).
std::vector<double> advances(const std::string& text, double fontSize) {
    std::vector<double> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        out.push_back(c < 0x80 ? 0.6 * fontSize : 1.0 * fontSize);
        i += length;
    }
    return out;
}

}  // namespace

Size Label::intrinsicContentSize() const {
    if (!text_ || text_->empty()) return {0, 0};
    double width = 0;
    for (double a : advances(*text_, fontSize)) width += a;
    return {std::ceil(width), std::ceil(1.2 * fontSize)};
}

Size Label::sizeThatFits(double width) const {
    if (!text_ || text_->empty()) return {0, 0};
    int lines = 1;
    double line = 0, widest = 0;
    for (double a : advances(*text_, fontSize)) {
        if (line > 0 && line + a > width) {
            widest = std::max(widest, line);
            line = 0;
            ++lines;
        }
        line += a;
    }
    widest = std::max(widest, line);
    if (numberOfLines > 0) lines = std::min(lines, numberOfLines);
    return {std::ceil(widest), lines * std::ceil(1.2 * fontSize)};
}

std::string Label::treeDetail() const { return " text=\"" + text_.value_or("") + "\""; }

}  // namespace lomvex
