#include "platform/foundation/PropertyList.h"

#include <openssl/evp.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lomvex {
namespace {

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::string base64(const char* data, size_t length) {
    std::string out(4 * ((length + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data), int(length));
    out.resize(written > 0 ? size_t(written) : 0);
    return out;
}

Json toJson(plist_t node) {
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            Json object = Json::object();
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                if (!key) break;
                object[key] = toJson(value);
                free(key);
            }
            free(iter);
            return object;
        }
        case PLIST_ARRAY: {
            Json array = Json::array();
            for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
                array.push_back(toJson(plist_array_get_item(node, i)));
            return array;
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            Json value = text ? std::string(text) : std::string();
            free(text);
            return value;
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return bool(b);
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Binary property lists store signed 64-bit integers.
            return static_cast<int64_t>(u);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return d;
        }
        case PLIST_DATA: {
            char* data = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &data, &length);
            Json value = base64(data, size_t(length));
            free(data);
            return value;
        }
        default:
            return nullptr;
    }
}

plist_t fromJson(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            plist_t dict = plist_new_dict();
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it.value().is_null()) continue;
                if (plist_t item = fromJson(it.value())) plist_dict_set_item(dict, it.key().c_str(), item);
            }
            return dict;
        }
        case Json::value_t::array: {
            plist_t array = plist_new_array();
            for (const auto& element : value)
                if (plist_t item = fromJson(element)) plist_array_append_item(array, item);
            return array;
        }
        case Json::value_t::string:
            return plist_new_string(value.get_ref<const std::string&>().c_str());
        case Json::value_t::boolean:
            return plist_new_bool(value.get<bool>());
        case Json::value_t::number_integer:
            return plist_new_uint(static_cast<uint64_t>(value.get<int64_t>()));
        case Json::value_t::number_unsigned:
            return plist_new_uint(value.get<uint64_t>());
        case Json::value_t::number_float:
            return plist_new_real(value.get<double>());
        default:
            return nullptr;
    }
}

// Writes the binary format ("bplist00") straight from a Json value: objects are numbered
// depth first, strings are shared, and each object's bytes go out once. Text that is not
// valid UTF-8 has its bad bytes replaced by U+FFFD, so the file can always be read back.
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
            if (ok && (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) ok = false;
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

}  // namespace

std::optional<Json> parsePropertyList(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    if (!root) return std::nullopt;
    PlistPtr owner(root);
    return toJson(root);
}

void serializeBinaryPropertyList(const Json& value, std::string& out) {
    thread_local BinaryWriter writer;
    writer.write(value, out);
}

std::string serializePropertyList(const Json& value, PlistFormat format) {
    if (format == PlistFormat::Binary) {
        std::string out;
        serializeBinaryPropertyList(value, out);
        return out;
    }
    plist_t root = fromJson(value);
    if (!root) root = plist_new_dict();
    PlistPtr owner(root);
    char* out = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::Xml)
        plist_to_xml(root, &out, &length);
    else
        plist_to_bin(root, &out, &length);
    std::string bytes(out ? out : "", out ? length : 0);
    free(out);
    return bytes;
}

}  // namespace lomvex
