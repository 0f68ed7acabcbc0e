#include "platform/foundation/PropertyList.h"

#include "platform/foundation/BinaryPropertyList.h"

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
            // Read with its length: the library's copying getter aborts on text holding a
            // NUL. Such text cannot be a value here and reads as unreadable (null).
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (!text) return std::string();
            std::string value(text, size_t(length));
            if (value.find('\0') != std::string::npos) return nullptr;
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
                if (plist_t item = fromJson(it.value()))
                    plist_dict_set_item(dict, it.key().c_str(), item);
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

}  // namespace

std::optional<Json> parsePropertyList(std::string_view bytes, bool* complete) {
    if (complete) *complete = true;
    if (bytes.substr(0, 6) == "bplist") return readBinaryPropertyList(bytes, complete);
    if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    if (!root) return std::nullopt;
    PlistPtr owner(root);
    return toJson(root);
}

bool serializeBinaryPropertyList(const Json& value, std::string& out) {
    return writeBinaryPropertyList(value, out);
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
