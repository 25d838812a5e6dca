/*
 * Builds a tree of Elements in one forward pass over the source, with the cursor pos_ shared by
 * all reading methods. Run steps over a byte order mark, Prolog moves to the first element's '<',
 * and Elements builds the tree, calling StartTag, Text and Reference for the pieces. A reading
 * method expects pos_ at the start of its construct and leaves it just past the end when it
 * succeeds. The first failure is handed up unchanged and ends the parse, mostly with the offset
 * where pos_ stood.
 */
#include "utils/xml_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "qyx/hex.h"
#include "qyx/utf8.h"

namespace vesk::xml {
namespace {

using qyx::Error;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up are parts of multi-byte UTF-8 characters and pass undecoded, so names may
// hold non-ASCII letters; CheckCharacters later checks that the bytes are well formed. The
// parameter must stay unsigned: as a signed char such a byte would be negative and fail the last
// test.
bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Zero is outside these ranges, so both a raw NUL byte and the reference &#0; are refused.
bool IsXmlChar(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The value of one digit of a character reference, or -1.
int DigitValue(char c, bool hex) {
  if (hex) return qyx::HexDigitValue(c);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// Well-formed UTF-8 without characters XML forbids (control bytes, surrogates, U+FFFE/U+FFFF).
qyx::Status CheckCharacters(std::string_view s) {
  // The step is the decoded length, so i stands at the start of a character on each turn.
  for (size_t i = 0; i < s.size();) {
    const auto one = qyx::DecodeUtf8At(s, i);
    if (!one) return Error{"invalid UTF-8"};
    if (!IsXmlChar(one->code_point)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "illegal character code U+%04X", static_cast<unsigned>(one->code_point));
      return Error{buf};
    }
    i += one->length;
  }
  return {};
}

class Reader {
 public:
  explicit Reader(std::string_view src) : src_(src) {}

  qyx::Result<std::unique_ptr<Element>> Run() {
    if (src_.size() > kMaxDocumentBytes) return Error{"document too large"};
    // substr shortens its range at the end of the text, so a source under three bytes is compared
    // without harm. Left in place, the mark would make Prolog fail on character data before the
    // top element.
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (auto st = Prolog(); !st.ok()) return Error{st.error()};
    auto root = Elements();
    // A syntax error is reported ahead of a bad character, since the character check runs only
    // after the tree is built. That check sees the source bytes, comments included, while
    // characters written as references are checked in Reference.
    if (!root.ok()) return root;
    // Only the part that was read has to be well-formed text.
    if (auto st = CheckCharacters(src_.substr(0, pos_)); !st.ok()) return Error{st.error()};
    return root;
  }

 private:
  // Needs pos_ <= src_.size(), because substr throws beyond that. At the end it compares an empty
  // view and gives false for a non-empty s.
  bool StartsWith(std::string_view s) const { return src_.substr(pos_, s.size()) == s; }
  bool AtEnd() const { return pos_ >= src_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(src_[pos_])) ++pos_;
  }
  // The offset is wherever pos_ stands, counted in bytes from the start of the source, so a caller
  // must not move pos_ before failing unless it wants another place named.
  Error Fail(const char* what) const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "XML syntax error at offset %zu: %s", pos_, what);
    return Error{buf};
  }

  // On failure pos_ stays at the start of the construct, so the error names where the unterminated
  // piece began.
  qyx::Status SkipPast(std::string_view terminator, const char* what) {
    size_t end = src_.find(terminator, pos_);
    if (end == std::string_view::npos) return Fail(what);
    pos_ = end + terminator.size();
    return {};
  }

  // A name at pos_, as a view of the source.
  qyx::Result<std::string_view> Name() {
    size_t start = pos_;
    if (AtEnd() || !IsNameStart(static_cast<unsigned char>(src_[pos_]))) return Fail("expected a name");
    while (!AtEnd() && IsNameChar(static_cast<unsigned char>(src_[pos_]))) ++pos_;
    return src_.substr(start, pos_ - start);
  }

  // Decodes one reference at pos_ ('&') and appends it. Only the reference itself is read: a
  // character reference may carry any number of leading zeros, and its value is checked against
  // the Unicode range digit by digit, so no reference costs more than its own length.
  qyx::Status Reference(std::string& out) {
    // Works on a copy of the cursor: pos_ moves only on success, so a failure is reported at the
    // '&'.
    size_t p = pos_ + 1;
    if (p < src_.size() && src_[p] == '#') {
      ++p;
      const bool hex = p < src_.size() && src_[p] == 'x';
      if (hex) ++p;
      const size_t digits_begin = p;
      uint32_t cp = 0;
      for (; p < src_.size() && src_[p] != ';'; ++p) {
        const int v = DigitValue(src_[p], hex);
        if (v < 0) return Fail("invalid character reference");
        // For &#x41; cp goes 0, 4, 4 * 16 + 5 - 4 = 65, the letter A. The range check after each
        // digit also prevents overflow: cp is at most 0x10FFFF before a step, so the product plus
        // 15 is at most 0x10FFFFF and fits in 32 bits.
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        if (cp > 0x10FFFF) return Fail("invalid character reference");
      }
      if (p >= src_.size()) return Fail("unterminated entity reference");
      // The first test catches references without digits, such as &#; and &#x;. The second refuses
      // values such as 0 or the surrogate 0xD800.
      if (p == digits_begin || !IsXmlChar(cp)) return Fail("invalid character reference");
      qyx::AppendUtf8(out, cp);
      pos_ = p + 1;
      return {};
    }
    // Only the predefined entities are known; none is longer than four letters.
    static constexpr size_t kLongestEntity = 4;
    // Stops at most five characters on, so a stray '&' in a long text is refused without a search
    // for some distant ';'.
    const size_t name_begin = p;
    while (p < src_.size() && p - name_begin <= kLongestEntity && src_[p] != ';') ++p;
    if (p >= src_.size() || src_[p] != ';') return Fail("unterminated entity reference");
    const std::string_view ref = src_.substr(name_begin, p - name_begin);
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, ch] : kPredefined) {
      if (ref == entity) {
        // The character goes straight to the output and is not read again, so &amp;lt; yields the
        // text &lt; and not '<'.
        out += ch;
        pos_ = p + 1;
        return {};
      }
    }
    return Fail("invalid entity reference");
  }

  qyx::Status Declaration() {
    // AtDeclaration has matched "<?xml" here, so the terminator is found at pos_ + 5 or later and
    // the length computed below cannot wrap around.
    size_t end = src_.find("?>", pos_);
    if (end == std::string_view::npos) return Fail("unterminated XML declaration");
    std::string_view decl = src_.substr(pos_ + 5, end - pos_ - 5);
    size_t enc = decl.find("encoding");
    // A declaration without an encoding is accepted and the text is taken as UTF-8. With
    // encoding="UTF-8" the value is lowered to utf-8 and passes; another name is an error.
    if (enc != std::string_view::npos) {
      size_t q = decl.find_first_of("\"'", enc);
      if (q == std::string_view::npos) return Fail("malformed encoding declaration");
      size_t q2 = decl.find(decl[q], q + 1);
      if (q2 == std::string_view::npos) return Fail("malformed encoding declaration");
      std::string value(decl.substr(q + 1, q2 - q - 1));
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (value != "utf-8") return Error{"unsupported encoding: " + value};
    }
    pos_ = end + 2;
    return {};
  }

  qyx::Status Doctype() {
    // Skipped with its internal subset; entities it declares stay unknown and fail when used.
    int brackets = 0;
    char quote = 0;
    // Starts behind the nine characters of "<!DOCTYPE". In <!DOCTYPE r [<!ENTITY a "x>">]> the
    // first '>' is inside quotes and the second inside brackets, so only the last one ends the
    // loop.
    for (pos_ += 9; !AtEnd(); ++pos_) {
      char c = src_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        ++pos_;
        return {};
      }
    }
    return Fail("unterminated DOCTYPE");
  }

  // The character after the target decides: <?xml-stylesheet ?> is an ordinary processing
  // instruction, not a declaration.
  bool AtDeclaration() const {
    return StartsWith("<?xml") && pos_ + 5 < src_.size() &&
           (IsSpace(src_[pos_ + 5]) || src_[pos_ + 5] == '?');
  }

  // A processing instruction at pos_ ("<?"). One whose target is "xml" is read as a declaration
  // wherever it stands, so a misplaced one cannot slip a foreign encoding past the check.
  qyx::Status ProcessingInstruction() {
    if (AtDeclaration()) return Declaration();
    return SkipPast("?>", "unterminated processing instruction");
  }

  // Returns with pos_ on the '<' of the first element. The longer openings are tested before the
  // bare '<' because they begin with it too. A source with nothing but space, comments and
  // instructions ends in the EOF error.
  qyx::Status Prolog() {
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Error{"EOF"};
      if (StartsWith("<!--")) {
        if (auto st = SkipPast("-->", "unterminated comment"); !st.ok()) return st;
      } else if (StartsWith("<?")) {
        if (auto st = ProcessingInstruction(); !st.ok()) return st;
      } else if (StartsWith("<!DOCTYPE")) {
        if (auto st = Doctype(); !st.ok()) return st;
      } else if (src_[pos_] == '<') {
        return {};
      } else {
        return Fail("character data before the top element");
      }
    }
  }

  // Reads a start tag at pos_ ('<'). Sets *empty for a self-closing tag.
  qyx::Status StartTag(Element& e, bool* empty) {
    ++pos_;
    auto name = Name();
    if (!name.ok()) return Error{name.error()};
    e.name = std::string(*name);
    // Attribute names as source views with the offset just past each one's value: duplicates are
    // found by sorting once the tag is read, so a tag with many attributes costs n log n, never n².
    std::vector<std::pair<std::string_view, size_t>> seen;
    const size_t expected = CountAttributes();
    seen.reserve(expected);
    e.attributes.reserve(expected);
    for (;;) {
      size_t before = pos_;
      SkipSpace();
      if (AtEnd()) return Fail("unexpected EOF in start tag");
      // The end is tested before the white space rule, so <a> and <a/> need no space.
      if (StartsWith("/>") || src_[pos_] == '>') {
        *empty = src_[pos_] == '/';
        if (auto st = CheckDistinct(seen); !st.ok()) return st;
        pos_ += *empty ? 2 : 1;
        return {};
      }
      // An unmoved cursor means nothing separates this attribute from what precedes it, as in <a
      // b="1"c="2">.
      if (before == pos_) return Fail("expected white space before attribute");
      auto attr = Name();
      if (!attr.ok()) return Error{attr.error()};
      SkipSpace();
      if (AtEnd() || src_[pos_] != '=') return Fail("expected = after attribute name");
      ++pos_;
      SkipSpace();
      if (AtEnd() || (src_[pos_] != '"' && src_[pos_] != '\'')) return Fail("unquoted attribute value");
      char quote = src_[pos_++];
      std::string value;
      for (;;) {
        if (AtEnd()) return Fail("unexpected EOF in attribute value");
        char c = src_[pos_];
        if (c == quote) {
          ++pos_;
          break;
        }
        if (c == '<') return Fail("unescaped < in attribute value");
        if (c == '&') {
          if (auto st = Reference(value); !st.ok()) return st;
          continue;
        }
        // Steps onto the '\n' of a CR LF pair while c stays '\r', so the pair becomes one space. A
        // line break written as &#10; comes through Reference and remains a line break.
        if (c == '\r' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n') ++pos_;
        value += IsSpace(c) ? ' ' : c;
        ++pos_;
      }
      seen.emplace_back(*attr, pos_);
      e.attributes.emplace_back(std::string(*attr), std::move(value));
    }
  }

  // How many attributes the start tag at pos_ seems to have (the '=' outside quoted values before
  // its end), so that its lists are sized once instead of growing step by step.
  size_t CountAttributes() const {
    // Only a sizing hint: for <a b="x=y" c='1'> it gives 2, as the '=' inside quotes is passed
    // over. StartTag still reads and checks each attribute itself.
    size_t count = 0;
    char quote = 0;
    for (size_t i = pos_; i < src_.size(); ++i) {
      const char c = src_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        ++count;
      } else if (c == '>' || c == '<') {
        break;
      }
    }
    return count;
  }

  // Fails at the end of the first attribute (in source order) whose name an earlier one has.
  qyx::Status CheckDistinct(std::vector<std::pair<std::string_view, size_t>>& names) {
    // Pairs sort by name and then by offset, so equal names become neighbours with the earlier one
    // first. With a at 10, b at 20, a at 30 and b at 40, the repeats found are 30 and 40, and the
    // smaller is reported.
    std::sort(names.begin(), names.end());
    // npos is larger than any offset, so it serves both as "none found" and as the start value for
    // the minimum.
    size_t first_repeat = std::string_view::npos;
    for (size_t i = 1; i < names.size(); ++i) {
      if (names[i].first == names[i - 1].first) first_repeat = std::min(first_repeat, names[i].second);
    }
    if (first_repeat == std::string_view::npos) return {};
    pos_ = first_repeat;
    return Fail("duplicate attribute");
  }

  // Keeps its own stack of open elements instead of recursing. The raw pointers on it stay valid
  // while children lists grow, because each element is held by a unique_ptr and does not move.
  qyx::Result<std::unique_ptr<Element>> Elements() {
    auto root = std::make_unique<Element>();
    bool empty = false;
    if (auto st = StartTag(*root, &empty); !st.ok()) return Error{st.error()};
    // An empty view placed at the start of the content. It remembers that position until the end
    // tag is met, and is already the final value for a self-closing element.
    root->raw = src_.substr(pos_, 0);
    if (empty) return root;
    std::vector<Element*> open{root.get()};
    while (!open.empty()) {
      Element* cur = open.back();
      if (AtEnd()) return Fail("unexpected EOF");
      if (src_[pos_] != '<') {
        if (auto st = Text(cur->text); !st.ok()) return Error{st.error()};
        continue;
      }
      if (StartsWith("</")) {
        size_t tag_start = pos_;
        pos_ += 2;
        auto name = Name();
        if (!name.ok()) return Error{name.error()};
        if (*name != cur->name) {
          return Error{"element <" + cur->name + "> closed by </" + std::string(*name) + ">"};
        }
        SkipSpace();
        if (AtEnd() || src_[pos_] != '>') return Fail("expected > in end tag");
        ++pos_;
        // Gets the content start back from the view's address. For <a>hi</a> the view began at 3
        // and tag_start is 5, so raw becomes the two characters "hi".
        size_t content_begin = static_cast<size_t>(cur->raw.data() - src_.data());
        cur->raw = src_.substr(content_begin, tag_start - content_begin);
        open.pop_back();
      } else if (StartsWith("<!--")) {
        if (auto st = SkipPast("-->", "unterminated comment"); !st.ok()) return Error{st.error()};
      } else if (StartsWith("<![CDATA[")) {
        size_t start = pos_ + 9;
        size_t end = src_.find("]]>", start);
        if (end == std::string_view::npos) return Fail("unterminated CDATA section");
        // Section content is not decoded: '&' and '<' stay as they are and only line ends change.
        // It joins the text around it, so a<![CDATA[<b>]]>c gives "a<b>c".
        AppendNormalized(cur->text, src_.substr(start, end - start));
        pos_ = end + 3;
      } else if (StartsWith("<?")) {
        if (auto st = ProcessingInstruction(); !st.ok()) return Error{st.error()};
      } else if (StartsWith("<!")) {
        // Must come after the comment and CDATA tests, which also begin with "<!". What is left,
        // such as a DOCTYPE inside an element, is refused.
        return Fail("unexpected markup declaration");
      } else {
        // open.size() is the depth of cur, the root being 1, so 64 levels are accepted and a child
        // on the 65th is refused. The limit matters after parsing too, since freeing the tree
        // recurses once per level.
        if (static_cast<int>(open.size()) >= kMaxDepth) return Fail("elements nested too deeply");
        auto child = std::make_unique<Element>();
        if (auto st = StartTag(*child, &empty); !st.ok()) return Error{st.error()};
        child->raw = src_.substr(pos_, 0);
        Element* opened = child.get();
        cur->children.push_back(std::move(child));
        if (!empty) open.push_back(opened);
      }
    }
    return root;
  }

  // Turns CR LF and a lone CR into one '\n': "a\r\nb\rc" becomes "a\nb\nc".
  static void AppendNormalized(std::string& out, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r') {
        out += '\n';
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      } else {
        out += s[i];
      }
    }
  }

  // Appends, so pieces separated by children run together: <a>x<b/>y</a> gives a the text "xy".
  // Stops at '<' or at the end of the source, where Elements reports the missing end tag.
  qyx::Status Text(std::string& out) {
    while (!AtEnd() && src_[pos_] != '<') {
      if (src_[pos_] == '&') {
        if (auto st = Reference(out); !st.ok()) return st;
        continue;
      }
      size_t next = src_.find_first_of("<&", pos_);
      if (next == std::string_view::npos) next = src_.size();
      AppendNormalized(out, src_.substr(pos_, next - pos_));
      pos_ = next;
    }
    return {};
  }

  std::string_view src_;
  size_t pos_ = 0;
};

}  // namespace

// Null means the attribute is absent; one written with an empty value gives a pointer to an empty
// string. The pointer leads into this element's own list and is lost when that list changes or the
// element is freed.
const std::string* Element::Attribute(std::string_view attribute_name) const {
  for (const auto& [n, v] : attributes) {
    if (n == attribute_name) return &v;
  }
  return nullptr;
}

// The raw views in the result point into source, so its buffer must outlive their use; names, text
// and attributes are copies.
qyx::Result<std::unique_ptr<Element>> Parse(std::string_view source) { return Reader(source).Run(); }

}  // namespace vesk::xml
