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

using Json = nlohmann::json;

// A transport error: its domain, its code and a readable description.
struct Error {
    std::string domain;
    long code = 0;
    std::string description;

    bool operator==(const Error& other) const {
        return domain == other.domain && code == other.code && description == other.description;
    }
};

// A string that may be nil. nil and "" are different values.
using OptString = std::optional<std::string>;

}  // namespace lomvex
