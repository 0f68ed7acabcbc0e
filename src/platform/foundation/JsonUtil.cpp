/*
 * Reads members and numbers out of Json values without throwing, and parses and prints JSON while
 * keeping nesting within a bound. Numbers clamp to the int64_t and int ranges instead of
 * overflowing. Parsing runs the library's own value builder through a subclass that counts open
 * arrays and objects, and it stops the parse at the first one past the bound. parseJson uses
 * kJsonMaxDepth and reports failure as a discarded value. jsonNestingWithin checks values that
 * were built some other way before describe or toJsonText recurse into them.
 */
#include "platform/foundation/JsonUtil.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "lomvex/Log.h"

namespace lomvex {

// Null, arrays, scalars and objects lacking `key` all give nullptr.
const Json* jsonMember(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

OptString jsonString(const Json& value, const char* key) {
    const Json* member = jsonMember(value, key);
    if (!member || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

int64_t jsonIntegerValue(const Json& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        // Unsigned values from 2^63 upward saturate, so 2^63 reads as INT64_MAX rather than
        // wrapping negative.
        return u > uint64_t(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : int64_t(u);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isnan(d)) return 0;
        // 9.2e18 sits just below 2^63 (about 9.223e18), so the cast below never leaves the range.
        // Infinities are caught here too. Other values truncate toward zero: 2.9 gives 2 and -2.9
        // gives -2.
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return int64_t(d);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Null, arrays, objects and discarded values read as 0.
    if (!value.is_string()) return 0;
    const std::string& s = value.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    // Only one sign is taken, so " +7" gives 7, "-12abc" gives -12, and "", "abc" or "--1" give 0.
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    int64_t result = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        int digit = s[i] - '0';
        // Checks before multiplying: result*10+digit stays within the maximum exactly when result
        // <= (max-digit)/10. Longer digit runs saturate, toward min when negative.
        if (result > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return negative ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
        result = result * 10 + digit;
    }
    // The negation cannot overflow, because result never exceeds INT64_MAX.
    return negative ? -result : result;
}

int jsonIntValue(const Json& value) {
    int64_t v = jsonIntegerValue(value);
    // Values outside int saturate, so 5000000000 gives INT_MAX.
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return int(v);
}

namespace {

// The library's own value builder, stopped at the first array or object beyond the bound.
class BoundedValueBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    // With exceptions off, a syntax error marks the builder errored and makes sax_parse return
    // false instead of throwing.
    BoundedValueBuilder(Json& result, std::size_t maxDepth)
        : Builder(result, /*allow_exceptions=*/false), maxDepth_(maxDepth) {}

    // enter() runs before the base, so a container past the bound is never created, and returning
    // false ends sax_parse. The outermost container is depth 1, so with maxDepth 2 "[[1]]" parses
    // but "[[[1]]]" does not.
    bool start_object(std::size_t elements) { return enter() && Builder::start_object(elements); }
    bool end_object() {
        // The parser calls the end events only after a successful start, so the count stays
        // balanced.
        --depth_;
        return Builder::end_object();
    }
    bool start_array(std::size_t elements) { return enter() && Builder::start_array(elements); }
    bool end_array() {
        --depth_;
        return Builder::end_array();
    }

    // This lets callers tell a depth refusal apart from a syntax error; both otherwise produce the
    // same nullopt.
    bool tooDeep() const { return tooDeep_; }

private:
    bool enter() {
        if (++depth_ <= maxDepth_) return true;
        tooDeep_ = true;
        return false;
    }

    std::size_t maxDepth_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

std::optional<Json> parseBounded(std::string_view text, std::size_t maxDepth, bool& tooDeep) {
    Json result;
    BoundedValueBuilder builder(result, maxDepth);
    // Strict mode also fails text with anything but whitespace after the value.
    const bool complete = Json::sax_parse(text.begin(), text.end(), &builder,
                                          nlohmann::detail::input_format_t::json, /*strict=*/true);
    tooDeep = builder.tooDeep();
    // On failure `result` may hold a partial tree, and it is dropped here.
    if (!complete || builder.is_errored()) return std::nullopt;
    return result;
}

}  // namespace

std::optional<Json> parseJsonBounded(std::string_view text, std::size_t maxDepth) {
    bool tooDeep = false;
    return parseBounded(text, maxDepth, tooDeep);
}

Json parseJson(std::string_view text) {
    bool tooDeep = false;
    std::optional<Json> value = parseBounded(text, kJsonMaxDepth, tooDeep);
    if (value) return std::move(*value);
    // Only the depth refusal is logged; malformed text fails silently.
    if (tooDeep)
        log("PyxSDK JSON refused: nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    // Callers test the result with is_discarded().
    return Json(Json::value_t::discarded);
}

bool jsonNestingWithin(const Json& value, std::size_t maxDepth) {
    // Each entry: a container and how deep it sits.
    std::vector<std::pair<const Json*, std::size_t>> pending;
    // A scalar pushes nothing, so it always passes. The outermost container counts as depth 1.
    if (value.is_structured()) pending.emplace_back(&value, 1);
    while (!pending.empty()) {
        auto [container, depth] = pending.back();
        pending.pop_back();
        // The walk is depth first from an explicit stack, so its own stack use does not grow with
        // nesting. With maxDepth 1, "[[]]" fails when the inner array comes off at depth 2.
        if (depth > maxDepth) return false;
        for (const Json& element : *container)
            if (element.is_structured()) pending.emplace_back(&element, depth + 1);
    }
    return true;
}

std::string toJsonText(const Json& value) {
    // Compact output (indent -1) with ensure_ascii off, so non-ASCII UTF-8 is kept as it is.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& value) {
    if (value.is_null()) return "(null)";
    // Checked before printing, because dump recurses once per level.
    if (!jsonNestingWithin(value))
        return "(a value nested deeper than " + std::to_string(kJsonMaxDepth) + " levels)";
    if (value.is_string()) return value.get<std::string>();
    return toJsonText(value);
}

OptString jsonDescriptionOfScalar(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return std::string(value.get<bool>() ? "1" : "0");
        case Json::value_t::number_integer:
            return std::to_string(value.get<int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<uint64_t>());
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // Whole finite values below 2^53 print as integers, so 3.0 gives "3". Others such as
            // 1.5 or 1e300 go through dump. The 2^53 bound keeps the int64_t cast exact.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0)
                return std::to_string(int64_t(d));
            return value.dump();
        }
        default:
            return std::nullopt;
    }
}

}  // namespace lomvex
