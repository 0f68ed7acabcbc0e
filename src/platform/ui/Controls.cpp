/*
 * Implements the label's fixed text metric and the image view's set-time stamp. Every label
 * measurement goes through advances, which yields one width per UTF-8 code point, so
 * intrinsicContentSize, sizeThatFits, wrappedLines and measure agree on widths; sizeThatFits and
 * wrappedLines apply the same break rule, so their line counts match.
 */
#include "platform/ui/Controls.h"

#include "platform/ProcessContext.h"

#include <cmath>

namespace lomvex {
namespace {

// The advances of `text`'s characters (UTF-8 code points).
std::vector<double> advances(const std::string& text, double fontSize) {
    std::vector<double> out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
        // 4); a stray continuation byte or other lead counts as one full-width character.
        size_t length = c < 0x80           ? 1
                        : (c >> 5) == 0x6  ? 2
                        : (c >> 4) == 0xE  ? 3
                        : (c >> 3) == 0x1E ? 4
                                           : 1;
        // At font size 17 an ASCII character advances 10.2 and any other 17.
        out.push_back(c < 0x80 ? 0.6 * fontSize : 1.0 * fontSize);
        i += length;
    }
    return out;
}

// Rounds up to whole points, ignoring the last bits of floating-point error (ten advances
// of 8.4 are 84, not a hair more).
double roundUp(double value) {
    // So 84.0000000001 becomes 84, while 84.5 still becomes 85.
    return std::ceil(value - 1e-9);
}

}  // namespace

Size Label::intrinsicContentSize() const {
    if (!text_ || text_->empty()) return {0, 0};
    double width = 0;
    for (double a : advances(*text_, fontSize)) width += a;
    // "Hello" at 17: width 5 × 10.2 = 51; height ceil(20.4) = 21.
    return {roundUp(width), roundUp(1.2 * fontSize)};
}

Size Label::sizeThatFits(double width) const {
    if (!text_ || text_->empty()) return {0, 0};
    int lines = 1;
    double line = 0, widest = 0;
    for (double a : advances(*text_, fontSize)) {
        // A break needs a non-empty line, so a character wider than `width` still sits alone on
        // its own line. At size 10, width 20, "abcd": 6, 12, 18, then 24 > 20 breaks, giving 2
        // lines, widest 18.
        if (line > 0 && line + a > width + 1e-9) {
            widest = std::max(widest, line);
            line = 0;
            ++lines;
        }
        line += a;
    }
    widest = std::max(widest, line);
    // The cap limits lines, yet widest still counts the lines cut off.
    if (numberOfLines > 0) lines = std::min(lines, numberOfLines);
    // Each line is rounded before multiplying: 2 lines at 17 give 42, not ceil(40.8) = 41.
    return {roundUp(widest), lines * roundUp(1.2 * fontSize)};
}

std::vector<std::string> Label::wrappedLines(double width) const {
    std::vector<std::string> lines;
    if (!text_ || text_->empty()) return lines;
    const std::string& text = *text_;
    std::string line;
    double used = 0;
    size_t at = 0;
    for (double a : advances(text, fontSize)) {
        // The length rule here must match the one in advances, or `at` falls out of step with the
        // advances it walks.
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const size_t length = c < 0x80           ? 1
                              : (c >> 5) == 0x6  ? 2
                              : (c >> 4) == 0xE  ? 3
                              : (c >> 3) == 0x1E ? 4
                                                 : 1;
        if (used > 0 && used + a > width + 1e-9) {
            lines.push_back(line);
            line.clear();
            used = 0;
        }
        line += text.substr(at, length);
        used += a;
        at += length;
    }
    lines.push_back(line);
    // Lines past numberOfLines are dropped from the end.
    if (numberOfLines > 0 && int(lines.size()) > numberOfLines) lines.resize(size_t(numberOfLines));
    return lines;
}

double Label::measure(const std::string& text) const {
    double width = 0;
    for (double a : advances(text, fontSize)) width += a;
    return width;
}

void ImageView::setImage(std::shared_ptr<const Image> image) {
    image_ = std::move(image);
    // Without a current process context the stamp keeps its old value, 0 at first.
    if (ProcessContext::hasCurrent())
        imageSetTime_ = ProcessContext::current().mainLoop().clock().now();
}

std::string Label::treeDetail() const {
    // Absent text prints the same as empty text.
    return " text=\"" + text_.value_or("") + "\"";
}

}  // namespace lomvex
