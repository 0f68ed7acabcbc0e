// The value types of the SDK's public surface.
//
// Dynamic objects (bridge messages, backend replies, error dictionaries, notification
// objects) are Json values; nil is a null Json. Transport failures are Error values; an
// absent error is std::nullopt. Nothing in the public API throws.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lomvex {

// A dynamic value: object, array, string, number, boolean or null (nil).
using Json = nlohmann::json;

// A transport error: its domain, its code and a readable description.
struct Error {
    std::string domain;       // where the error comes from, for example "NSURLErrorDomain"
    long code = 0;            // the domain's code, for example -1001 for a time-out
    std::string description;  // a readable text

    // Equal when domain, code and description are.
    bool operator==(const Error& other) const {
        return domain == other.domain && code == other.code && description == other.description;
    }
};

// A string that may be nil. nil and "" are different values.
using OptString = std::optional<std::string>;

}  // namespace lomvex
