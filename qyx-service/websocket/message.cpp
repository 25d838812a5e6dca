/*
 * Turns one XML request into an optional JSON reply and decides which Origin headers may connect.
 * ParseMessage copies the root's child elements into a Message, and Dispatch picks the answer by
 * its Command, passing client text through JsonEscape before placing it in a reply. OriginAllowed
 * stands apart from that path. The functions keep no mutable shared state.
 */
#include "qyx-service/websocket/message.h"

#include <cctype>
#include <cstdio>

#include <pugixml.hpp>

namespace qyx::websocket {

namespace {

// The element's own character data (text and CDATA directly inside it), concatenated.
std::string CharData(const pugi::xml_node& node) {
  // Text inside nested elements is left out: a<b>x</b>c gives "ac".
  std::string out;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

}  // namespace

Parsed ParseMessage(const std::string& xml) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!result) return {std::nullopt, std::string(result.description()) + " at offset " + std::to_string(result.offset)};
  const pugi::xml_node root = doc.document_element();
  if (!root) return {std::nullopt, "no root element"};
  Message m;
  struct Field {
    const char* name;
    std::string Message::*field;
  };
  static const Field kFields[] = {
      {"command", &Message::Command},        {"device", &Message::Device},
      {"dongleSn", &Message::DongleSn},      {"deviceSn", &Message::DeviceSn},
      {"command_type", &Message::CommandType}, {"model_name", &Message::ModelName},
      {"text", &Message::Text},
  };
  for (const auto& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    // Names match exactly, case included. Unknown elements are ignored, and a field whose element
    // is absent stays empty, so a request without a command still parses and gets no reply.
    for (const auto& f : kFields) {
      if (std::string(child.name()) == f.name) m.*(f.field) = CharData(child);  // a later element wins
    }
  }
  return {m, ""};
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the
  // test below 0x20 and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::optional<std::string> Dispatch(const Message& m, const SendNotificationFn& send_notification) {
  if (m.Command == "GetMacroList") {
    return "{\"command\":\"GetMacroList\",\"device\":\"" + JsonEscape(m.Device) +
           "\", \"macro_list_id\":[], \"macro_list_name\":[], \"macro_list_filepath\":[], \"macro_list_mode\":[], "
           "\"result\":false}";
  }
  if (m.Command == "GetLumoSyncState") {
    std::string reply = "{\"command\":\"GetLumoSyncState\",\"device\":\"" + JsonEscape(m.Device) + "\",";
    // Without a dongle serial both serials are omitted, even if DeviceSn is set.
    if (!m.DongleSn.empty()) {
      reply += "\"dongleSN\":\"" + JsonEscape(m.DongleSn) + "\",\"deviceSN\":\"" + JsonEscape(m.DeviceSn) + "\",";
    }
    return reply + "\"1\":false}";
  }
  // The callback test matters because calling an empty std::function throws. A toast gets no
  // reply.
  if (m.Command == "ShowToast" && m.CommandType == "dpi" && send_notification) {
    send_notification(kShowToast, m.ModelName, m.Device, m.Text);
  }
  return std::nullopt;
}

bool OriginAllowed(const std::string& origin) {
  if (origin.empty()) return true;
  const auto scheme_end = origin.find("://");
  // An opaque origin, sent as "null", has no scheme separator and is refused here.
  if (scheme_end == std::string::npos || scheme_end == 0) return false;
  std::string authority = origin.substr(scheme_end + 3);
  if (auto slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
  if (authority.find('@') != std::string::npos) return false;
  std::string host;
  std::string rest;
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:80" gives host "::1" and
  // rest ":80".
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string::npos ? "" : authority.substr(colon);
  }
  if (!rest.empty()) {  // only ":<digits>" may follow the host
    if (rest[0] != ':' || rest.size() == 1) return false;
    for (size_t i = 1; i < rest.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    }
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole host must match, so "localhost.example" is refused.
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace qyx::websocket
