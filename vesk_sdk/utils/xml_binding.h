#pragma once
// Reading rules that map a parsed XML element onto a record: a table per record names the child
// elements and attributes it reads; everything else is skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qyx/result.h"
#include "utils/xml_reader.h"

namespace vesk::xml {

// Empty text is 0; otherwise trimmed, an optionally signed decimal within 64 bits.
qyx::Status ParseInt(std::string_view text, int64_t* out);
// Empty text is false; otherwise one of the usual spellings of true and false.
qyx::Status ParseFlag(std::string_view text, bool* out);

template <typename R>
struct Binding {
  using ChildReader = qyx::Status (*)(const Element&, R&);
  using AttributeReader = qyx::Status (*)(const std::string&, R&);
  std::vector<std::pair<std::string_view, AttributeReader>> attributes;
  std::vector<std::pair<std::string_view, ChildReader>> children;
};

// Reads e's attributes and children into record, in document order. A child that occurs again
// overwrites scalar fields; list readers append.
template <typename R>
qyx::Status ReadInto(const Element& e, R& record, const Binding<R>& binding) {
  for (const auto& [name, value] : e.attributes) {
    for (const auto& [bound, reader] : binding.attributes) {
      if (bound == name) {
        if (auto st = reader(value, record); !st.ok()) return st;
        break;
      }
    }
  }
  for (const auto& child : e.children) {
    for (const auto& [bound, reader] : binding.children) {
      if (bound == child->name) {
        if (auto st = reader(*child, record); !st.ok()) return st;
        break;
      }
    }
  }
  return {};
}

// Parses a whole command document whose root must be <root> into record R (which keeps the
// root's name and character data).
template <typename R>
qyx::Result<R> ParseRootRecord(std::string_view text, const Binding<R>& binding) {
  auto doc = Parse(text);
  if (!doc.ok()) return qyx::Error{doc.error()};
  const Element& root = **doc;
  if (root.name != "root") {
    return qyx::Error{"expected element type <root> but have <" + root.name + ">"};
  }
  R record;
  record.xml_name = root.name;
  record.chardata = root.text;
  if (auto st = ReadInto(root, record, binding); !st.ok()) return qyx::Error{st.error()};
  return record;
}

inline qyx::Status Int(const Element& e, int64_t& field) { return ParseInt(e.text, &field); }
inline qyx::Status Flag(const Element& e, bool& field) { return ParseFlag(e.text, &field); }
inline qyx::Status Text(const Element& e, std::string& field) {
  field = e.text;
  return {};
}
inline qyx::Status OptionalInt(const Element& e, std::optional<int64_t>& field) {
  int64_t v = 0;
  if (auto st = ParseInt(e.text, &v); !st.ok()) return st;
  field = v;
  return {};
}

}  // namespace vesk::xml

// Rows of a Binding<R> table, each reading into R's member of the same name as the XML element
// or attribute. kind is a reader above (Int, Flag, Text, OptionalInt); binding names a function
// returning the Binding of the member's record type.
#define VESK_ATTR_TEXT(R, field)                          \
  {#field, [](const std::string& v, R& r) {               \
     r.field = v;                                         \
     return ::qyx::Status{};                              \
   }}
#define VESK_ATTR_INT(R, field) \
  {#field, [](const std::string& v, R& r) { return ::vesk::xml::ParseInt(v, &r.field); }}
#define VESK_FIELD(R, kind, field) \
  {#field, [](const ::vesk::xml::Element& e, R& r) { return ::vesk::xml::kind(e, r.field); }}
#define VESK_LIST(R, field, binding)                          \
  {#field, [](const ::vesk::xml::Element& e, R& r) {          \
     r.field.emplace_back();                                  \
     return ::vesk::xml::ReadInto(e, r.field.back(), binding()); \
   }}
#define VESK_RECORD(R, field, binding)                                      \
  {#field, [](const ::vesk::xml::Element& e, R& r) {                        \
     return ::vesk::xml::ReadInto(e, r.field, binding());                   \
   }}
