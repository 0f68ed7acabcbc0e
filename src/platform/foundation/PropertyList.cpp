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

// A scalar node's value (null for a date, or text holding a NUL).
Json scalarToJson(plist_t node) {
    switch (plist_get_node_type(node)) {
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

bool isContainer(plist_t node) {
    const plist_type type = plist_get_node_type(node);
    return type == PLIST_DICT || type == PLIST_ARRAY;
}

// The library's tree as a Json value, walked with a stack of our own (no recursion). As in
// the binary reader, a value deeper than kBinaryPlistMaxNesting below the top is left out,
// and `whole` tells whether anything was.
Json toJson(plist_t root, bool& whole) {
    whole = true;
    if (!isContainer(root)) return scalarToJson(root);
    struct Open {
        plist_t node;
        Json* value;
        plist_dict_iter iter = nullptr;  // a dictionary's
        uint32_t next = 0, size = 0;     // an array's
    };
    auto open = [](plist_t node, Json* value) {
        Open entry{node, value};
        if (plist_get_node_type(node) == PLIST_DICT) {
            *value = Json::object();
            plist_dict_new_iter(node, &entry.iter);
        } else {
            *value = Json::array();
            entry.size = plist_array_get_size(node);
        }
        return entry;
    };
    Json top;
    std::vector<Open> stack;
    stack.push_back(open(root, &top));
    while (!stack.empty()) {
        Open& current = stack.back();
        plist_t child = nullptr;
        Json* slot = nullptr;
        if (current.iter) {
            char* key = nullptr;
            plist_dict_next_item(current.node, current.iter, &key, &child);
            if (key) {
                // The depth of the child is the stack's size.
                if (stack.size() <= size_t(kBinaryPlistMaxNesting)) slot = &(*current.value)[key];
                free(key);
            }
        } else if (current.next < current.size) {
            child = plist_array_get_item(current.node, current.next++);
            if (stack.size() <= size_t(kBinaryPlistMaxNesting)) {
                current.value->push_back(nullptr);
                slot = &current.value->back();
            }
        }
        if (!child) {
            free(current.iter);
            stack.pop_back();
            continue;
        }
        if (!slot) {
            whole = false;
            continue;
        }
        if (isContainer(child))
            stack.push_back(open(child, slot));  // `current` is not used again before its turn
        else
            *slot = scalarToJson(child);
    }
    return top;
}

// The deepest the containers of an XML list may nest for it to be handed to the library:
// the library builds the whole tree first and frees it recursively (about 50 bytes of stack
// a level, on whatever thread reads the file). Values below kBinaryPlistMaxNesting are
// left out afterwards.
constexpr size_t kXmlLibraryNesting = 4 * size_t(kBinaryPlistMaxNesting);

bool startsWith(std::string_view text, size_t at, std::string_view prefix) {
    return text.size() - std::min(at, text.size()) >= prefix.size() &&
           text.compare(at, prefix.size(), prefix) == 0;
}

}  // namespace

std::optional<size_t> xmlPropertyListNesting(std::string_view text) {
    static constexpr std::string_view kSpace = " \t\r\n";
    static constexpr std::string_view kTextTags[] = {"key",  "string", "integer", "real",
                                                     "true", "false",  "data",    "date"};
    size_t at = 0, depth = 0, deepest = 0;
    // Moves past `end`; false when it does not come.
    auto skipPast = [&](std::string_view end) {
        const size_t found = text.find(end, at);
        if (found == std::string_view::npos) return false;
        at = found + end.size();
        return true;
    };
    // Moves past the '>' that ends a tag or a declaration; false when a quoted part holds
    // one (readers that honour quotes and readers that do not would part ways there).
    auto skipTagEnd = [&](std::string_view ends) {
        const size_t found = text.find_first_of(ends, at);
        if (found == std::string_view::npos) return false;
        bool quoted = false;
        for (size_t i = at; i < found; ++i) quoted ^= text[i] == '"';
        if (quoted) return false;
        at = found;
        return true;
    };
    for (;;) {
        at = std::min(text.size(), text.find_first_not_of(kSpace, at));
        if (at == text.size()) break;
        if (text[at] != '<') return std::nullopt;
        ++at;
        if (startsWith(text, at, "?")) {
            if (!skipTagEnd(">") || text[at - 1] != '?') return std::nullopt;
            ++at;
            continue;
        }
        if (startsWith(text, at, "!--")) {
            at += 3;
            if (!skipPast("-->")) return std::nullopt;
            continue;
        }
        if (startsWith(text, at, "!DOCTYPE")) {
            if (!skipTagEnd("[>") || text[at] != '>') return std::nullopt;
            ++at;
            continue;
        }
        // A tag: its name, then anything up to its '>'; a '/' just before that makes it
        // empty (and is no part of the name).
        const size_t nameStart = at;
        const size_t nameEnd = std::min(text.size(), text.find_first_of(" \t\r\n<>", at));
        std::string_view name = text.substr(nameStart, nameEnd - nameStart);
        at = nameEnd;
        if (!skipTagEnd("<>") || text[at] != '>') return std::nullopt;
        const bool empty = text[at - 1] == '/';
        if (empty && at - 1 < nameEnd) name = name.substr(0, at - 1 - nameStart);
        ++at;
        if (name == "plist" || name == "/plist") continue;
        if (name == "dict" || name == "array") {
            deepest = std::max(deepest, depth + 1);
            // The library takes what follows an empty top container as its content.
            if (!empty || depth == 0) ++depth;
            continue;
        }
        if (name == "/dict" || name == "/array") {
            if (depth == 0 || empty) return std::nullopt;
            --depth;
            continue;
        }
        if (std::find(std::begin(kTextTags), std::end(kTextTags), name) == std::end(kTextTags))
            return std::nullopt;
        if (empty) continue;
        // Text up to the closing tag, which ends at the next '>'.
        for (;;) {
            const size_t open = text.find('<', at);
            if (open == std::string_view::npos) return std::nullopt;
            at = open + 1;
            if (startsWith(text, at, "!--")) {
                at += 3;
                if (!skipPast("-->")) return std::nullopt;
            } else if (startsWith(text, at, "![CDATA[")) {
                at += 8;
                if (!skipPast("]]>")) return std::nullopt;
            } else if (startsWith(text, at, "/")) {
                if (!skipPast(">")) return std::nullopt;
                break;
            } else {
                return std::nullopt;
            }
        }
    }
    return deepest;
}

namespace {

// A bound on the nesting of any text: the library makes an array or a dictionary only for
// a tag that starts with one of these names, so there are no more of them than that.
size_t xmlContainerTags(std::string_view text) {
    size_t count = 0;
    for (std::string_view name : {"<array", "<dict"})
        for (size_t at = text.find(name); at != std::string_view::npos;
             at = text.find(name, at + 1))
            ++count;
    return count;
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
    // Nested beyond what the library can be given: not read at all.
    const auto scanned = xmlPropertyListNesting(bytes);
    const size_t nesting = scanned ? *scanned : xmlContainerTags(bytes);
    if (nesting > kXmlLibraryNesting) {
        if (complete) *complete = false;
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), uint32_t(bytes.size()), &root);
    if (!root) return std::nullopt;
    PlistPtr owner(root);
    bool whole = true;
    Json value = toJson(root, whole);
    if (whole) return value;
    if (!complete) return std::nullopt;
    *complete = false;
    return value;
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
