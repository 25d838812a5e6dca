#pragma once
// Small HTTP client for the local servers of this system (libcurl; 300 s overall time-out). Each
// thread keeps one connection open to the server it last talked to; asking another server (a new
// port) closes it and connects there.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "qyx/result.h"

namespace qyx::net {

using StringMap = std::map<std::string, std::string>;

// Replies longer than this end the transfer with an error.
inline constexpr size_t kMaxReplyBytes = 16u << 20;

// GET base_url + path. Header names are canonicalised ("content-type" -> "Content-Type"); the
// query map is added to the URL's own query, which is then written sorted by key as form data.
// A 200 reply gives its body; any other status gives an error whose text is the body.
Result<std::string> DoGet(std::string_view base_url, std::string_view path, const StringMap& headers,
                          const StringMap& query);
// As DoGet, giving up after timeout instead of 300 s (a caller that must not stall on a hung peer).
Result<std::string> DoGet(std::string_view base_url, std::string_view path, const StringMap& headers,
                          const StringMap& query, std::chrono::milliseconds timeout);

#if defined(QYX_FLAVOUR_KEYBOARD_SDK) || defined(QYX_FLAVOUR_MOUSE_SDK)
// As DoGet with method POST and the body; Content-Type is application/json unless given.
Result<std::string> DoPost(std::string_view base_url, std::string_view path, const StringMap& headers,
                           const StringMap& query, std::string_view body);
#endif

// "http://127.0.0.1:<port>" when config::ParsePort takes port; otherwise its error.
Result<std::string> LoopbackBaseUrl(const nlohmann::json& port);

}  // namespace qyx::net
