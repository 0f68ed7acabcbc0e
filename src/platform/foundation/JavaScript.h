// Text that goes into JavaScript statements evaluated in the SDK's pages.
#pragma once

#include "platform/HostApi.h"

#include <string>
#include <string_view>
#include <vector>

namespace lomvex {

// `text` escaped for the inside of a single-quoted JavaScript string literal: the page
// receives exactly `text`, and nothing in it can end the literal early.
std::string jsSingleQuotedContent(std::string_view text);

// True for a plain JavaScript identifier path such as "onDone" or "app.bridge.cb2":
// identifiers of letters, digits, "_" and "$" (not starting with a digit), joined by dots.
bool isJavaScriptIdentifierPath(std::string_view name);

// Reads a page-function call as the SDK writes it, Name('a','b',...), undoing the escapes
// of jsSingleQuotedContent. False when `script` is not such a call.
LOMVEX_HOST_API bool parsePageCall(std::string_view script, std::string& name,
                                   std::vector<std::string>& arguments);

}  // namespace lomvex
