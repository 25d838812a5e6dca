#include "qyx/xml_escape.h"

namespace qyx::utils {
namespace {

// One escape, two forms: the device events' (predefined entities only) and the replies'.
std::string Escape(std::string_view text, bool reply) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += reply ? "&#34;" : "&quot;"; break;
      case '\'': out += reply ? "&#39;" : "&apos;"; break;
      case '\t': out += reply ? "&#x9;" : "\t"; break;
      case '\n': out += reply ? "&#xA;" : "\n"; break;
      case '\r': out += reply ? "&#xD;" : "\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string XmlEscape(std::string_view text) { return Escape(text, false); }

std::string XmlReplyEscape(std::string_view text) { return Escape(text, true); }

}  // namespace qyx::utils
