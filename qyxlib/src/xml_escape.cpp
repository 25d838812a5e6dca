#include "qyx/xml_escape.h"

namespace qyx::utils {
namespace {

// The replacement of each byte a form escapes, or nothing.
struct Entity {
  char c;
  const char* device_event;
  const char* reply;
};
constexpr Entity kEntities[] = {
    {'&', "&amp;", "&amp;"},   {'<', "&lt;", "&lt;"},    {'>', "&gt;", "&gt;"},   {'"', "&quot;", "&#34;"},
    {'\'', "&apos;", "&#39;"}, {'\t', nullptr, "&#x9;"}, {'\n', nullptr, "&#xA;"}, {'\r', nullptr, "&#xD;"},
};

const char* Replacement(char c, XmlEscapes form) {
  for (const Entity& e : kEntities) {
    if (e.c == c) return form == XmlEscapes::kReply ? e.reply : e.device_event;
  }
  return nullptr;
}

}  // namespace

std::string XmlEscape(std::string_view text, XmlEscapes form) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (const char* entity = Replacement(c, form)) {
      out += entity;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qyx::utils
