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
    const int written = length == 0 ? 0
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
    // fresh memory each time.
    void write(const Json& root, std::string& out) {
        objects_.clear();
        refs_.clear();
        strings_.clear();
        static const Json kEmpty = Json::object();
        const uint64_t top = add(root.is_null() ? kEmpty : root);
        const size_t count = objects_.size();
        refSize_ = count < 256 ? 1 : count < 65536 ? 2 : 4;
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
        const int offsetSize = tableOffset < 256 ? 1 : tableOffset < 65536 ? 2 : tableOffset < (1ull << 32) ? 4 : 8;
        for (uint64_t offset : offsets) putBigEndian(offset, offsetSize);
        out_.append(6, '\0');
        out_ += char(offsetSize);
        out_ += char(refSize_);
        putBigEndian(count, 8);
        putBigEndian(top, 8);
        putBigEndian(tableOffset, 8);
        out_.swap(out);
    }

private:
    struct Object {
        const Json* value = nullptr;       // null for a string object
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
        const int power = value < 0 ? 3 : u < 0x100 ? 0 : u < 0x10000 ? 1 : u < 0x100000000ull ? 2 : 3;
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
            int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
            uint32_t code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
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
                for (size_t i = 0; i < total; ++i) putBigEndian(refs_[object.firstRef + i], refSize_);
                return;
            }
            case Json::value_t::boolean:
                out_ += char(value.get<bool>() ? 0x09 : 0x08);
                return;
            case Json::value_t::number_integer:
                return putInteger(value.get<int64_t>());
            case Json::value_t::number_unsigned:
                return putInteger(int64_t(value.get<uint64_t>()));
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
    std::string out_;
};


class BinaryReader {
public:
    explicit BinaryReader(std::string_view bytes) : data_(reinterpret_cast<const uint8_t*>(bytes.data())), size_(bytes.size()) {}

    std::optional<Json> read(bool& complete) {
        if (size_ < 8 + 32 || std::memcmp(data_, "bplist0", 7) != 0) return std::nullopt;
        const uint8_t* trailer = data_ + size_ - 32;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        count_ = bigEndian(trailer + 8, 8);
        const uint64_t top = bigEndian(trailer + 16, 8);
        tableOffset_ = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 || top >= count_ ||
            tableOffset_ < 8 || tableOffset_ > size_ - 32 || count_ > (size_ - 32 - tableOffset_) / offsetSize_)
            return std::nullopt;
        visiting_.assign(size_t(count_), false);
        auto root = object(top, 0);
        complete = complete && complete_;
        return root;
    }

private:
    static uint64_t bigEndian(const uint8_t* p, int bytes) {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
        return value;
    }

    // The object's bytes start at its offset and end before the offset table.
    std::optional<size_t> offsetOf(uint64_t id) const {
        if (id >= count_) return std::nullopt;
        const uint64_t offset = bigEndian(data_ + tableOffset_ + id * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= tableOffset_) return std::nullopt;
        return size_t(offset);
    }
    bool has(size_t at, uint64_t bytes) const { return at <= tableOffset_ && bytes <= tableOffset_ - at; }

    // The length that follows a marker whose low nibble is 0xF: an integer object.
    std::optional<uint64_t> lengthAt(size_t& at, uint8_t marker) const {
        const uint64_t low = marker & 0x0F;
        if (low != 0x0F) return low;
        if (!has(at, 1) || (data_[at] & 0xF0) != 0x10) return std::nullopt;
        const int bytes = 1 << (data_[at] & 0x0F);
        if (bytes > 8 || !has(at + 1, uint64_t(bytes))) return std::nullopt;
        const uint64_t length = bigEndian(data_ + at + 1, bytes);
        at += 1 + size_t(bytes);
        return length;
    }

    uint64_t ref(size_t at) const { return bigEndian(data_ + at, refSize_); }

    std::optional<Json> object(uint64_t id, int depth) {
        auto start = offsetOf(id);
        if (!start || depth > 256) return std::nullopt;
        size_t at = *start;
        const uint8_t marker = data_[at++];
        const uint8_t kind = marker & 0xF0;
        switch (kind) {
            case 0x00:
                if (marker == 0x08) return Json(false);
                if (marker == 0x09) return Json(true);
                return Json();
            case 0x10: {
                const int bytes = 1 << (marker & 0x0F);
                if (bytes > 16 || !has(at, uint64_t(bytes))) return std::nullopt;
                // Sixteen-byte integers keep their low 64 bits.
                const int used = std::min(bytes, 8);
                return Json(int64_t(bigEndian(data_ + at + (bytes - used), used)));
            }
            case 0x20: {
                const int bytes = 1 << (marker & 0x0F);
                if ((bytes != 4 && bytes != 8) || !has(at, uint64_t(bytes))) return std::nullopt;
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
                return Json();
            case 0x40: {
                auto length = lengthAt(at, marker);
                if (!length || !has(at, *length)) return std::nullopt;
                return Json(base64(reinterpret_cast<const char*>(data_ + at), size_t(*length)));
            }
            case 0x50: {
                auto length = lengthAt(at, marker);
                if (!length || !has(at, *length)) return std::nullopt;
                std::string text(reinterpret_cast<const char*>(data_ + at), size_t(*length));
                if (text.find('\0') != std::string::npos) return Json();
                return Json(std::move(text));
            }
            case 0x60: {
                auto length = lengthAt(at, marker);
                if (!length || *length > (tableOffset_ - at) / 2) return std::nullopt;
                std::string text = utf8(data_ + at, size_t(*length));
                if (text.find('\0') != std::string::npos) return Json();
                return Json(std::move(text));
            }
            case 0x80:  // a UID
                return Json();
            case 0xA0:
            case 0xD0: {
                auto count = lengthAt(at, marker);
                const uint64_t refs = kind == 0xD0 && count ? *count * 2 : count.value_or(0);
                if (!count || *count > tableOffset_ || !has(at, refs * uint64_t(refSize_))) return std::nullopt;
                if (visiting_[size_t(id)]) return std::nullopt;  // a container inside itself
                visiting_[size_t(id)] = true;
                Json result = kind == 0xD0 ? Json::object() : Json::array();
                for (uint64_t i = 0; i < *count; ++i) {
                    const uint64_t valueRef = ref(at + size_t((kind == 0xD0 ? *count + i : i) * refSize_));
                    std::optional<Json> value = object(valueRef, depth + 1);
                    if (kind == 0xA0) {
                        if (value) result.push_back(std::move(*value));
                        else complete_ = false;
                        continue;
                    }
                    std::optional<Json> key = object(ref(at + size_t(i * refSize_)), depth + 1);
                    if (!key || !key->is_string() || !value) {
                        complete_ = false;
                        continue;
                    }
                    result[key->get<std::string>()] = std::move(*value);
                }
                visiting_[size_t(id)] = false;
                return result;
            }
            default:
                return std::nullopt;
        }
    }

    // UTF-8 of big-endian UTF-16; an unpaired surrogate becomes U+FFFD.
    static std::string utf8(const uint8_t* p, size_t units) {
        std::string out;
        out.reserve(units * 3);
        for (size_t i = 0; i < units; ++i) {
            uint32_t code = uint32_t(p[2 * i] << 8 | p[2 * i + 1]);
            if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units) {
                const uint32_t low = uint32_t(p[2 * i + 2] << 8 | p[2 * i + 3]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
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
        }
        return out;
    }

    const uint8_t* data_;
    size_t size_;
    int offsetSize_ = 0, refSize_ = 0;
    uint64_t count_ = 0, tableOffset_ = 0;
    std::vector<bool> visiting_;
    bool complete_ = true;
};

}  // namespace

std::optional<Json> readBinaryPropertyList(std::string_view bytes, bool* complete) {
    bool whole = true;
    auto value = BinaryReader(bytes).read(whole);
    if (complete) *complete = value.has_value() && whole;
    return value;
}

void writeBinaryPropertyList(const Json& value, std::string& out) {
    thread_local BinaryWriter writer;
    writer.write(value, out);
}

}  // namespace lomvex
