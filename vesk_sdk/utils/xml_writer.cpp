/*
 * Builds reply XML by appending to one string: Start writes a tag and pushes its name, End closes
 * the name on top of that stack, and Finish hands over the text once the stack is empty.
 */
#include "utils/xml_writer.h"

#include "qyx/xml_escape.h"

namespace vesk::xml {

std::string Escape(std::string_view text) { return qyx::utils::XmlReplyEscape(text); }

void Writer::Start(std::string_view name, const Attributes& attributes) {
  out_ += '<';
  out_ += name;
  for (const auto& [attr, value] : attributes) {
    out_ += ' ';
    out_ += attr;
    out_ += "=\"";
    out_ += Escape(value);
    out_ += '"';
  }
  out_ += '>';
  open_.emplace_back(name);
}

void Writer::End() {
  // A surplus End changes nothing.
  if (open_.empty()) return;
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
}

void Writer::Field(std::string_view name, std::string_view text) {
  Start(name);
  out_ += Escape(text);
  End();
}

void Writer::Field(std::string_view name, int64_t value) { Field(name, std::to_string(value)); }

void Writer::FieldU8(std::string_view name, uint8_t value) {
  Field(name, std::to_string(static_cast<unsigned>(value)));
}

bool Writer::Finish(std::string* out) const {
  // On false, *out is left untouched.
  if (!open_.empty()) return false;
  *out = out_;
  return true;
}

}  // namespace vesk::xml
