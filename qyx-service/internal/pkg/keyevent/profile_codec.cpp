/*
 * Converts between a map of profiles and the JSON text of a profile file. Encoding writes the
 * tables in text order of their keys and then escapes three characters; decoding checks size and
 * nesting, parses, checks the top-level entries and only then builds profiles over the six empty
 * defaults. A fault in that outer structure refuses the whole text, while a bad gaming-mode value
 * is logged and leaves its flag false. No state is kept between calls, and actions are built by
 * the factory the caller passes.
 */
#include "qyx-service/internal/pkg/keyevent/profile_codec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "qyx/json_depth.h"
#include "qyx/logger.h"

namespace qyx::keyevent {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The file nests five levels (profiles, profile, table, action, key list).
constexpr size_t kMaxProfileDepth = 32;

// from_chars takes no plus sign, so one is dropped first and a second is refused. The whole text
// must be used up: "+3" gives 3, while "", "3a" and a value beyond int64_t fail.
bool ParseProfileNumber(std::string_view text, int64_t& out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Map keys are written in byte order of their decimal text: 1026 before 257 before 513.
template <typename K, typename V>
std::vector<std::pair<std::string, const V*>> ByText(const std::map<K, V>& map) {
  // The pointers refer into the caller's map, so the result must not outlive it.
  std::vector<std::pair<std::string, const V*>> out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.emplace_back(std::to_string(k), &v);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

OrderedJson TableToJson(const ActionTable& table) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [code, action] : ByText(table)) {
    // A null action has no fields to read, so its code is left out of the file.
    if (*action) out[code] = ActionToJson((*action)->Fields());
  }
  return out;
}

// Both flags start false and only a JSON boolean overwrites one, so every early return gives the
// defaults.
GamingMode ReadGamingMode(const Json& profile) {
  GamingMode mode;
  auto it = profile.find("gamingMode");
  if (it == profile.end()) {
    QLOG_INFO("Failed to unmarshal profile config gamingMode: %s", "unexpected end of JSON input");
    return mode;
  }
  if (it->is_null()) return mode;
  if (!it->is_object()) {
    QLOG_INFO("Failed to unmarshal profile config gamingMode: %s", "not an object");
    return mode;
  }
  // Keys match without regard to case, an exact match preferred; a wrong kind keeps the rest.
  const struct {
    const char* key;
    bool GamingMode::*flag;
  } fields[] = {{"cmdTab", &GamingMode::CmdTab}, {"cmdQ", &GamingMode::CmdQ}};
  for (const auto& field : fields) {
    const Json* value = nullptr;
    for (const auto& [key, v] : it->items()) {
      if (key == field.key) {
        value = &v;
        break;
      }
      // The first inexact match is only provisional, and the scan goes on: with "CMDQ" and "cmdQ"
      // both present, the value of "cmdQ" wins.
      if (value == nullptr && key.size() == std::strlen(field.key) &&
          std::equal(key.begin(), key.end(), field.key,
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); })) {
        value = &v;
      }
    }
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_boolean()) {
      QLOG_INFO("Failed to unmarshal profile config gamingMode: %s", "value of the wrong kind");
      continue;
    }
    mode.*field.flag = value->get<bool>();
  }
  return mode;
}

}  // namespace

ProfileData DefaultProfileData() {
  ProfileData data;
  for (int64_t n = 1; n <= kProfileCount; ++n) data.Profiles[n] = Profile{};
  return data;
}

std::string EncodeProfiles(const std::map<int64_t, Profile>& profiles) {
  // An ordered_json object keeps insertion order, so the order of these loops and assignments is
  // the order in the file.
  OrderedJson root = OrderedJson::object();
  for (const auto& [number, profile] : ByText(profiles)) {
    OrderedJson p = OrderedJson::object();
    p["commonEvent"] = TableToJson(profile->CommonKeyEvent);
    p["commonFnKeyEvent"] = TableToJson(profile->CommonFnKeyEvent);
    p["specialKeyEvent"] = TableToJson(profile->SpecialKeyEvent);
    p["msKeyEvent"] = TableToJson(profile->MSKeyEvent);
    p["gamingMode"] = OrderedJson::object();
    p["gamingMode"]["cmdTab"] = profile->GamingMode.CmdTab;
    p["gamingMode"]["cmdQ"] = profile->GamingMode.CmdQ;
    root[number] = std::move(p);
  }
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw here instead.
  std::string text = root.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  // These three bytes only ever occur inside JSON strings, so escaping them everywhere is exact.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<ProfileData> DecodeProfiles(std::string_view text, const ActionFactory& make) {
  // Size and nesting are tested on the raw text, so an oversized or very deep document is refused
  // before a tree is built.
  if (text.size() > kMaxProfileFileBytes) return Error{"file too large"};
  if (!qyx::json::DepthWithin(text, kMaxProfileDepth)) return Error{"JSON nested too deeply"};
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  if (!root.is_object()) return Error{"profile data is not a JSON object"};
  std::vector<std::pair<int64_t, const Json*>> entries;
  // All entries are checked before any profile is built, so one bad key refuses the file before
  // the factory is used. The stored pointers refer into root, which must stay unchanged until the
  // loop below ends.
  for (const auto& [key, value] : root.items()) {
    int64_t number = 0;
    if (!ParseProfileNumber(key, number)) return Error{"profile number is not a whole number: " + key};
    if (!value.is_object() && !value.is_null()) return Error{"profile " + key + " is not a JSON object"};
    entries.emplace_back(number, &value);
  }
  ProfileData data = DefaultProfileData();
  // Passed for a table the profile lacks, so a missing table is read like an explicit null.
  static const Json kNull;
  for (const auto& entry : entries) {
    const Json* value = entry.second;  // a plain pointer: lambdas below cannot capture a binding
    Profile profile;
    if (value->is_object()) {
      auto table = [&](const char* key) {
        auto it = value->find(key);
        return unmarshalEventType(it == value->end() ? kNull : *it, make);
      };
      profile.CommonKeyEvent = table("commonEvent");
      profile.CommonFnKeyEvent = table("commonFnKeyEvent");
      profile.SpecialKeyEvent = table("specialKeyEvent");
      profile.MSKeyEvent = table("msKeyEvent");
      profile.GamingMode = ReadGamingMode(*value);
    } else {
      QLOG_INFO("Failed to unmarshal profile config gamingMode: %s", "unexpected end of JSON input");
    }
    // Keys that parse to the same number share a slot and the last one visited wins. Json objects
    // iterate in byte order, so "1" replaces "+1". Numbers outside 1 to 6 are kept as extra
    // profiles.
    data.Profiles[entry.first] = std::move(profile);
  }
  // The text holds no lever or current profile, so these are still the defaults, 0 and 6.
  return data;
}

}  // namespace qyx::keyevent
