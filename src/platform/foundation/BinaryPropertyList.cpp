#include "platform/foundation/BinaryPropertyList.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lomvex {
namespace {

std::string base64(const char* data, size_t length) {
    std::string out(4 * ((length + 2) / 3), '\0');
    const int written =
        length == 0 ? 0
                    : EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(data), int(length));
    out.resize(written > 0 ? size_t(written) : 0);
    return out;
}

// Objects are numbered depth first, short strings are shared, and each object's bytes go
// out once.
class BinaryWriter {
public:
    // Writes `root` into `out`, whose capacity is kept from one write to the next (the
    // writer's own buffers are kept as well), so a store rewritten often does not pay for
    // fresh memory each time. False when something nested too deep was left out.
    bool write(const Json& root, std::string& out) {
        whole_ = true;
        objects_.clear();
        refs_.clear();
        strings_.clear();
        static const Json& kEmpty =
            *new Json(Json::object());  // immortal: writes go on during exit
        const uint64_t top = add(root.is_null() ? kEmpty : root);
        const size_t count = objects_.size();
        refSize_ = count < 256 ? 1 : count < 65536 ? 2 : count < (1ull << 32) ? 4 : 8;
        out_.swap(out);
        out_.clear();
        out_.reserve(count * 24 + 64);
        out_ = "bplist00";
        std::vector<uint64_t> offsets;
        offsets.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            offsets.push_back(out_.size());
            writeObject(objects_[i]);
        }
        const uint64_t tableOffset = out_.size();
        const int offsetSize = tableOffset < 256            ? 1
                               : tableOffset < 65536        ? 2
                               : tableOffset < (1ull << 32) ? 4
                                                            : 8;
        for (uint64_t offset : offsets) putBigEndian(offset, offsetSize);
        out_.append(6, '\0');
        out_ += char(offsetSize);
        out_ += char(refSize_);
        putBigEndian(count, 8);
        putBigEndian(top, 8);
        putBigEndian(tableOffset, 8);
        out_.swap(out);
        return whole_;
    }

private:
    struct Object {
        const Json* value = nullptr;        // null for a string object
        const std::string* text = nullptr;  // a string (a dictionary key or a value)
        size_t firstRef = 0, refCount = 0;  // into refs_: keys then values for a dictionary
    };

    uint64_t addString(const std::string& text) {
        // Short strings (the keys, repeated in every entry) are shared; long ones are left
        // alone, since hashing them costs more than writing them twice.
        if (text.size() > 32) {
            objects_.push_back({nullptr, &text, 0, 0});
            return objects_.size() - 1;
        }
        auto [it, fresh] = strings_.try_emplace(std::string_view(text), objects_.size());
        if (fresh) objects_.push_back({nullptr, &text, 0, 0});
        return it->second;
    }

    uint64_t add(const Json& value, size_t depth = 0) {
        if (value.is_string()) return addString(value.get_ref<const std::string&>());
        const uint64_t id = objects_.size();
        objects_.push_back({&value, nullptr, 0, 0});
        if (!value.is_object() && !value.is_array()) return id;
        // Children deeper than the reader reads are left out: the container is written empty.
        if (depth >= size_t(kBinaryPlistMaxNesting)) {
            auto held = [](const Json& child) { return !child.is_null(); };
            if (std::any_of(value.begin(), value.end(), held)) whole_ = false;
            return id;
        }
        // The children's numbers are gathered per depth in buffers that are reused.
        if (scratch_.size() <= depth) scratch_.resize(depth + 1);
        scratch_[depth].clear();
        size_t count = 0;
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it)
                if (!it.value().is_null()) scratch_[depth].push_back(addString(it.key())), ++count;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it.value().is_null()) continue;
                const uint64_t child = add(it.value(), depth + 1);  // may grow scratch_
                scratch_[depth].push_back(child);
            }
        } else {
            for (const auto& element : value) {
                if (element.is_null()) continue;
                const uint64_t child = add(element, depth + 1);
                scratch_[depth].push_back(child);
                ++count;
            }
        }
        objects_[id].firstRef = refs_.size();
        objects_[id].refCount = count;
        refs_.insert(refs_.end(), scratch_[depth].begin(), scratch_[depth].end());
        return id;
    }

    void putBigEndian(uint64_t value, int bytes) {
        char buffer[8];
        for (int i = 0; i < bytes; ++i) buffer[i] = char((value >> ((bytes - 1 - i) * 8)) & 0xFF);
        out_.append(buffer, size_t(bytes));
    }
    void putMarker(unsigned kind, uint64_t length) {
        if (length < 15) {
            out_ += char(kind | length);
            return;
        }
        out_ += char(kind | 0x0F);
        putInteger(int64_t(length));
    }
    void putInteger(int64_t value) {
        const uint64_t u = uint64_t(value);
        const int power = value < 0            ? 3
                          : u < 0x100          ? 0
                          : u < 0x10000        ? 1
                          : u < 0x100000000ull ? 2
                                               : 3;
        out_ += char(0x10 | power);
        putBigEndian(u, 1 << power);
    }
    void putString(const std::string& text) {
        if (std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; })) {
            putMarker(0x50, text.size());
            out_ += text;
            return;
        }
        std::u16string units = utf16(text);
        putMarker(0x60, units.size());
        for (char16_t unit : units) putBigEndian(unit, 2);
    }
    // UTF-16 of UTF-8 text; each byte of an invalid sequence becomes U+FFFD.
    static std::u16string utf16(const std::string& text) {
        std::u16string out;
        out.reserve(text.size());
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const size_t n = text.size();
        for (size_t i = 0; i < n;) {
            const unsigned c = p[i];
            int length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
            uint32_t code = length == 1   ? c
                            : length == 2 ? c & 0x1F
                            : length == 3 ? c & 0x0F
                                          : c & 0x07;
            bool ok = length > 0 && i + size_t(length) <= n;
            for (int k = 1; ok && k < length; ++k) {
                ok = (p[i + k] & 0xC0) == 0x80;
                code = (code << 6) | (p[i + k] & 0x3F);
            }
            // Overlong forms, surrogates and values past U+10FFFF are not valid either.
            static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && code >= 0xD800 && code <= 0xDFFF) {
                // A lone surrogate in its three-byte form (text another platform string
                // held): one code unit, one replacement character.
                out += char16_t(0xFFFD);
                i += size_t(length);
                continue;
            }
            if (ok && (code < kMinimum[length] || code > 0x10FFFF)) ok = false;
            if (!ok) {
                out += char16_t(0xFFFD);
                ++i;
                continue;
            }
            if (code >= 0x10000) {
                code -= 0x10000;
                out += char16_t(0xD800 | (code >> 10));
                out += char16_t(0xDC00 | (code & 0x3FF));
            } else {
                out += char16_t(code);
            }
            i += size_t(length);
        }
        return out;
    }
    void writeObject(const Object& object) {
        if (object.text) return putString(*object.text);
        const Json& value = *object.value;
        switch (value.type()) {
            case Json::value_t::object:
            case Json::value_t::array: {
                const bool dict = value.is_object();
                putMarker(dict ? 0xD0 : 0xA0, object.refCount);
                const size_t total = dict ? object.refCount * 2 : object.refCount;
                for (size_t i = 0; i < total; ++i)
                    putBigEndian(refs_[object.firstRef + i], refSize_);
                return;
            }
            case Json::value_t::boolean:
                out_ += char(value.get<bool>() ? 0x09 : 0x08);
                return;
            case Json::value_t::number_integer:
                return putInteger(value.get<int64_t>());
            case Json::value_t::number_unsigned: {
                // Beyond the signed range: a sixteen-byte integer, as the format has it.
                const uint64_t u = value.get<uint64_t>();
                if (u <= uint64_t(INT64_MAX)) return putInteger(int64_t(u));
                out_ += char(0x14);
                out_.append(8, '\0');
                return putBigEndian(u, 8);
            }
            case Json::value_t::number_float: {
                out_ += char(0x23);
                const double d = value.get<double>();
                uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                putBigEndian(bits, 8);
                return;
            }
            default:  // binary and discarded values have no place here; an empty string stands in
                return putMarker(0x50, 0);
        }
    }

    std::vector<Object> objects_;
    std::vector<uint64_t> refs_;
    std::vector<std::vector<uint64_t>> scratch_;
    std::unordered_map<std::string_view, uint64_t> strings_;
    int refSize_ = 1;
    bool whole_ = true;
    std::string out_;
};

// Calls `emit` with each code point of big-endian UTF-16; an unpaired surrogate is U+FFFD.
template <class Emit>
void forEachCodePoint(const uint8_t* p, size_t units, Emit emit) {
    for (size_t i = 0; i < units; ++i) {
        uint32_t code = uint32_t(p[2 * i] << 8 | p[2 * i + 1]);
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units) {
            const uint32_t low = uint32_t(p[2 * i + 2] << 8 | p[2 * i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        emit(code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
    }
}

size_t utf8Width(uint32_t code) {
    return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// Reads in two passes. The first looks at each object once, following every reference that
// lies in the data (whether or not the object holding it is well formed, so that the bound
// holds for whatever follows references, sets included), and adds up what the top object
// unfolds into, in units of about a byte: a file whose top object unfolds into more than
// kUnitsPerByte units per byte of the file (and a fixed allowance), or that takes more steps
// than its size allows, is refused before anything is built. The second builds the value,
// reads each shared array and dictionary once, and counts what it builds against the same
// bound.
class BinaryReader {
public:
    explicit BinaryReader(std::string_view bytes)
        : data_(reinterpret_cast<const uint8_t*>(bytes.data())), size_(bytes.size()) {}

    BinaryPlistRead read() {
        using P = BinaryPlistProblem;
        if (size_ < 8 + 32 || std::memcmp(data_, "bplist00", 8) != 0)
            return {std::nullopt, P::NotBinary};
        const uint8_t* trailer = data_ + size_ - 32;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        count_ = bigEndian(trailer + 8, 8);
        const uint64_t top = bigEndian(trailer + 16, 8);
        tableOffset_ = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 ||
            top >= count_ || tableOffset_ < 8 || tableOffset_ > size_ - 32 ||
            count_ > (size_ - 32 - tableOffset_) / offsetSize_)
            return {std::nullopt, P::BadTrailer};
        limit_ = kUnitsPerByte * uint64_t(size_) + kUnitsAllowance;
        if (!measure(top)) return {std::nullopt, P::BeyondBounds};
        visiting_.assign(size_t(count_), false);
        int height = 0;
        auto root = object(top, 0, height);
        if (exhausted_) return {std::nullopt, P::BeyondBounds};
        return {std::move(root), problem_};
    }

private:
    static constexpr uint64_t kValueUnits = 16;  // what each value costs besides its text
    static constexpr uint64_t kUnitsPerByte = 64;
    static constexpr uint64_t kUnitsAllowance = 4 << 20;

    static uint64_t bigEndian(const uint8_t* p, int bytes) {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
        return value;
    }
    bool has(size_t at, uint64_t bytes) const {
        return at <= tableOffset_ && bytes <= tableOffset_ - at;
    }
    uint64_t ref(size_t at) const { return bigEndian(data_ + at, refSize_); }
    uint64_t offsetAt(uint64_t id) const {
        return bigEndian(data_ + tableOffset_ + id * offsetSize_, offsetSize_);
    }

    // ---- The first pass: what the top object unfolds into.

    // A length as any reader of references would take it: the marker's low nibble, or the low
    // 64 bits of the integer of any width after it.
    std::optional<uint64_t> anyLength(size_t& at, uint8_t marker) const {
        if ((marker & 0x0F) != 0x0F) return marker & 0x0F;
        if (!has(at, 1) || (data_[at] & 0xF0) != 0x10) return std::nullopt;
        const uint64_t bytes = uint64_t(1) << (data_[at] & 0x0F);
        if (!has(at + 1, bytes)) return std::nullopt;
        const int used = int(std::min<uint64_t>(bytes, 8));
        const uint64_t length = bigEndian(data_ + at + 1 + size_t(bytes) - size_t(used), used);
        at += 1 + size_t(bytes);
        return length;
    }

    bool measure(uint64_t top) {
        enum : uint8_t { kNew, kOpen, kDone };
        std::vector<uint8_t> state(size_t(count_), kNew);
        std::vector<uint64_t> units(size_t(count_), 0);
        uses_.assign(size_t(count_), 0);
        // An array, set or dictionary whose references are being followed: `end` of them,
        // a dictionary's in the order key, value, key, value.
        struct Open {
            uint64_t id, count, next, end, sum;
            size_t refs;
            bool dict;
        };
        std::vector<Open> open;
        const uint64_t stepLimit = 2 * uint64_t(size_) + 64;
        uint64_t steps = 0;
        // The units of an object that holds no references, or nullopt once a container is open.
        auto enter = [&](uint64_t id) -> std::optional<uint64_t> {
            if (id >= count_ || state[id] == kOpen)
                return kValueUnits;  // broken, or a cycle: not unfolded
            if (state[id] == kDone) return units[id];
            ++steps;
            state[id] = kDone;
            units[id] = kValueUnits;
            const uint64_t offset = offsetAt(id);
            if (offset >= tableOffset_) return kValueUnits;
            size_t at = size_t(offset);
            const uint8_t marker = data_[at++];
            const uint8_t kind = marker & 0xF0;
            if (kind != 0x40 && kind != 0x50 && kind != 0x60 && kind != 0xA0 && kind != 0xC0 &&
                kind != 0xD0)
                return kValueUnits;
            const auto length = anyLength(at, marker);
            if (!length) return kValueUnits;
            if (kind == 0x40 && has(at, *length)) units[id] += (*length + 2) / 3 * 4;
            if (kind == 0x50 && has(at, *length)) units[id] += *length;
            if (kind == 0x60 && *length <= (tableOffset_ - at) / 2) {
                steps += *length;
                forEachCodePoint(data_ + at, size_t(*length),
                                 [&](uint32_t code) { units[id] += utf8Width(code); });
            }
            if (kind < 0xA0) return units[id];
            const uint64_t room = (tableOffset_ - at) / refSize_;
            const bool dict = kind == 0xD0;
            const uint64_t end = !dict             ? std::min(*length, room)
                                 : *length <= room ? std::min(*length, room - *length) * 2
                                                   : 0;
            state[id] = kOpen;
            open.push_back({id, *length, 0, end, kValueUnits, at, dict});
            return std::nullopt;
        };
        if (auto leaf = enter(top)) return *leaf <= limit_;
        while (!open.empty()) {
            if (steps > stepLimit) return false;
            Open& current = open.back();
            if (current.next == current.end) {
                const uint64_t id = current.id, sum = current.sum;
                open.pop_back();
                state[id] = kDone;
                units[id] = sum;
                if (!open.empty() && (open.back().sum += sum) > limit_) return false;
                continue;
            }
            const uint64_t k = current.next++;
            const uint64_t slot = !current.dict ? k : k % 2 == 0 ? k / 2 : current.count + k / 2;
            const uint64_t child = ref(current.refs + size_t(slot) * size_t(refSize_));
            ++steps;
            if (child < count_ && uses_[child] < UINT32_MAX) ++uses_[child];
            if (auto leaf = enter(child)) {  // else `current` is no longer the last
                if ((open.back().sum += *leaf) > limit_) return false;
            }
        }
        return true;
    }

    // ---- The second pass: the value.

    std::nullopt_t fail(BinaryPlistProblem problem) {
        if (problem_ == BinaryPlistProblem::None) problem_ = problem;
        return std::nullopt;
    }
    // Counts `units` against the bound; those of the value being built also towards its size.
    bool charge(uint64_t units, bool ofTheValue = true) {
        units_ += units;
        if (ofTheValue) built_ += units;
        if (units_ > limit_) exhausted_ = true;
        return !exhausted_;
    }

    // Where the object starts; its bytes end before the offset table.
    std::optional<size_t> startOf(uint64_t id) {
        if (id >= count_) return fail(BinaryPlistProblem::BadReference);
        const uint64_t offset = offsetAt(id);
        if (offset >= tableOffset_) return fail(BinaryPlistProblem::BadReference);
        if (offset < 8) return fail(BinaryPlistProblem::OffsetInHeader);
        return size_t(offset);
    }

    // The length that follows a marker whose low nibble is 0xF: a 1, 2, 4 or 8-byte integer.
    std::optional<uint64_t> lengthAt(size_t& at, uint8_t marker) {
        const uint64_t low = marker & 0x0F;
        if (low != 0x0F) return low;
        if (!has(at, 1) || (data_[at] & 0xF0) != 0x10 || (data_[at] & 0x0F) > 3)
            return fail(BinaryPlistProblem::BadLength);
        const int bytes = 1 << (data_[at] & 0x0F);
        if (!has(at + 1, uint64_t(bytes))) return fail(BinaryPlistProblem::BadObject);
        const uint64_t length = bigEndian(data_ + at + 1, bytes);
        at += 1 + size_t(bytes);
        return length;
    }

    // An ASCII (0x5) or UTF-16 (0x6) string whose marker was at `at - 1`.
    std::optional<std::string> text(size_t at, uint8_t marker) {
        auto length = lengthAt(at, marker);
        if (!length) return std::nullopt;
        if ((marker & 0xF0) == 0x50) {
            if (!has(at, *length)) return fail(BinaryPlistProblem::BadObject);
            const auto* begin = data_ + at;
            if (std::any_of(begin, begin + *length, [](uint8_t c) { return c >= 0x80; }))
                return fail(BinaryPlistProblem::NonAsciiText);
            if (!charge(*length)) return std::nullopt;
            return std::string(reinterpret_cast<const char*>(begin), size_t(*length));
        }
        if (*length > (tableOffset_ - at) / 2) return fail(BinaryPlistProblem::BadObject);
        std::string out;
        out.reserve(size_t(*length));
        forEachCodePoint(data_ + at, size_t(*length), [&](uint32_t code) {
            if (code < 0x80) {
                out += char(code);
            } else if (code < 0x800) {
                out += char(0xC0 | (code >> 6));
                out += char(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                out += char(0xE0 | (code >> 12));
                out += char(0x80 | ((code >> 6) & 0x3F));
                out += char(0x80 | (code & 0x3F));
            } else {
                out += char(0xF0 | (code >> 18));
                out += char(0x80 | ((code >> 12) & 0x3F));
                out += char(0x80 | ((code >> 6) & 0x3F));
                out += char(0x80 | (code & 0x3F));
            }
        });
        if (!charge(out.size())) return std::nullopt;
        return out;
    }

    std::optional<std::string> key(uint64_t id) {
        if (!charge(kValueUnits)) return std::nullopt;
        auto start = startOf(id);
        if (!start) return std::nullopt;
        const uint8_t marker = data_[*start];
        if ((marker & 0xF0) != 0x50 && (marker & 0xF0) != 0x60)
            return fail(BinaryPlistProblem::BadKey);
        return text(*start + 1, marker);
    }

    // The object `id` at `depth`, or nullopt when it cannot be read (its problem noted);
    // `height` is how deep the value nests.
    std::optional<Json> object(uint64_t id, int depth, int& height) {
        using P = BinaryPlistProblem;
        height = 0;
        const uint64_t before = built_;
        if (!charge(kValueUnits)) return std::nullopt;
        if (auto it = shared_.find(id); it != shared_.end()) {
            Shared& shared = it->second;
            if (depth + shared.height > kBinaryPlistMaxNesting) return fail(P::TooDeep);
            if (!charge(shared.units)) return std::nullopt;
            height = shared.height;
            if (--shared.uses > 0) return shared.value;
            Json value = std::move(shared.value);
            shared_.erase(it);
            return value;
        }
        if (depth > kBinaryPlistMaxNesting) return fail(P::TooDeep);
        auto start = startOf(id);
        if (!start) return std::nullopt;
        size_t at = *start;
        const uint8_t marker = data_[at++];
        const uint8_t kind = marker & 0xF0;
        switch (kind) {
            case 0x00:
                if (marker == 0x08 || marker == 0x09) return Json(marker == 0x09);
                return fail(P::NotAValue);
            case 0x10: {
                if ((marker & 0x0F) > 4) return fail(P::BadObject);
                const int bytes = 1 << (marker & 0x0F);
                if (!has(at, uint64_t(bytes))) return fail(P::BadObject);
                if (bytes < 16) return Json(int64_t(bigEndian(data_ + at, bytes)));
                // Sixteen bytes: what fits 64 bits, signed or unsigned.
                const uint64_t high = bigEndian(data_ + at, 8), low = bigEndian(data_ + at + 8, 8);
                if (high == 0 && low > uint64_t(INT64_MAX)) return Json(low);
                if (high == 0 || (high == UINT64_MAX && low > uint64_t(INT64_MAX)))
                    return Json(int64_t(low));
                return Json();
            }
            case 0x20: {
                if (marker != 0x22 && marker != 0x23) return fail(P::BadObject);
                const int bytes = 1 << (marker & 0x0F);
                if (!has(at, uint64_t(bytes))) return fail(P::BadObject);
                const uint64_t bits = bigEndian(data_ + at, bytes);
                if (bytes == 4) {
                    float f;
                    const uint32_t b32 = uint32_t(bits);
                    std::memcpy(&f, &b32, 4);
                    return Json(double(f));
                }
                double d;
                std::memcpy(&d, &bits, 8);
                return Json(d);
            }
            case 0x30:  // a date: not a value the SDK reads
                if (marker != 0x33 || !has(at, 8)) return fail(P::BadObject);
                return Json();
            case 0x40: {
                auto length = lengthAt(at, marker);
                if (!length) return std::nullopt;
                if (!has(at, *length)) return fail(P::BadObject);
                if (!charge((*length + 2) / 3 * 4)) return std::nullopt;
                return Json(base64(reinterpret_cast<const char*>(data_ + at), size_t(*length)));
            }
            case 0x50:
            case 0x60:
                if (auto value = text(at, marker)) return Json(std::move(*value));
                return std::nullopt;
            case 0x80: {  // a UID: not a value the SDK reads
                const int bytes = (marker & 0x0F) + 1;
                if (!has(at, uint64_t(bytes))) return fail(P::BadObject);
                if (std::any_of(data_ + at, data_ + at + std::max(bytes - 4, 0),
                                [](uint8_t b) { return b != 0; }))
                    return fail(P::WideUid);
                return Json();
            }
            case 0xA0:
            case 0xD0:
                return container(id, at, marker, depth, height, before);
            case 0xC0:
                return fail(P::Set);
            default:
                return fail(P::NotAValue);
        }
    }

    std::optional<Json> container(uint64_t id, size_t at, uint8_t marker, int depth, int& height,
                                  uint64_t before) {
        using P = BinaryPlistProblem;
        const bool dict = (marker & 0xF0) == 0xD0;
        auto count = lengthAt(at, marker);
        if (!count) return std::nullopt;
        const uint64_t room = (tableOffset_ - at) / refSize_;
        if (*count > room || (dict && *count > room - *count)) return fail(P::BadObject);
        if (visiting_[id]) return fail(P::Cycle);
        visiting_[id] = true;
        Json result = dict ? Json::object() : Json::array();
        for (uint64_t i = 0; i < *count && !exhausted_; ++i) {
            std::optional<std::string> name;
            if (dict) {
                name = key(ref(at + size_t(i) * size_t(refSize_)));
                if (!name) continue;
                if (result.contains(*name)) {
                    fail(P::DuplicateKey);
                    continue;
                }
            }
            int childHeight = 0;
            auto value = object(ref(at + size_t(dict ? *count + i : i) * size_t(refSize_)),
                                depth + 1, childHeight);
            if (!value) continue;
            height = std::max(height, childHeight + 1);
            if (dict)
                result.emplace(std::move(*name), std::move(*value));
            else
                result.push_back(std::move(*value));
        }
        visiting_[id] = false;
        if (exhausted_) return std::nullopt;
        // Referenced again further on: kept for the copies.
        const uint64_t units = built_ - before;
        if (uses_[id] > 1 && charge(units, false))
            shared_.emplace(id, Shared{result, height, units, uses_[id] - 1});
        return result;
    }

    const uint8_t* data_;
    size_t size_;
    int offsetSize_ = 0, refSize_ = 0;
    uint64_t count_ = 0, tableOffset_ = 0;
    uint64_t limit_ = 0, units_ = 0, built_ = 0;
    bool exhausted_ = false;
    std::vector<uint32_t> uses_;  // the references to each object the first pass followed
    struct Shared {
        Json value;
        int height;
        uint64_t units;
        uint32_t uses;  // references still to come
    };
    std::unordered_map<uint64_t, Shared> shared_;
    std::vector<bool> visiting_;
    BinaryPlistProblem problem_ = BinaryPlistProblem::None;
};

}  // namespace

BinaryPlistRead readBinaryPropertyListReporting(std::string_view bytes) {
    return BinaryReader(bytes).read();
}

std::optional<Json> readBinaryPropertyList(std::string_view bytes, bool* complete) {
    auto read = readBinaryPropertyListReporting(bytes);
    if (complete)
        *complete = read.whole();
    else if (!read.whole())
        return std::nullopt;
    return std::move(read.value);
}

bool writeBinaryPropertyList(const Json& value, std::string& out) {
    thread_local BinaryWriter writer;
    return writer.write(value, out);
}

}  // namespace lomvex
