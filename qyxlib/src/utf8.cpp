/*
 * Converts between UTF-8 and code points. DecodeUtf8At checks and decodes a single character, and
 * the functions that walk a whole text are built on it: the strict one gives up at the first
 * invalid byte, the other two put a replacement character there and go on. AppendUtf8 is the way
 * back and also serves WideToUtf8.
 */
#include "qyx/utf8.h"

#include <cstdint>

namespace qyx {

// The caller must pass a position inside the text, as the first byte is read unchecked. Malformed,
// cut-off and overlong sequences give nullopt.
std::optional<Utf8Char> DecodeUtf8At(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  size_t length = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (next & 0x3F);
  }
  // Indexed by length; a smaller value had a shorter form. C0 80 decodes to 0, below 0x80, and is
  // refused.
  static constexpr char32_t kShortestFrom[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kShortestFrom[length] || !IsUnicodeScalar(c)) return std::nullopt;
  return Utf8Char{c, length};
}

std::optional<std::u32string> DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto one = DecodeUtf8At(text, i);
    if (!one) return std::nullopt;
    out.push_back(one->code_point);
    i += one->length;
  }
  return out;
}

std::u32string DecodeUtf8Lenient(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto one = DecodeUtf8At(text, i);
    out.push_back(one ? one->code_point : kReplacementCharacter);
    // Skips a single byte, so a valid character right after a broken one is kept; a three-byte
    // character cut after two bytes gives two replacements.
    i += one ? one->length : 1;
  }
  return out;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto one = DecodeUtf8At(text, i);
    if (one) {
      out.append(text.substr(i, one->length));
      i += one->length;
    } else {
      AppendUtf8(out, kReplacementCharacter);
      ++i;
    }
  }
  return out;
}

// Writes the shortest form: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
void AppendUtf8(std::string& out, char32_t c) {
  if (!IsUnicodeScalar(c)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Takes each wchar_t as a whole code point, as on Linux. Null gives nullopt, while an empty text
// gives an empty string.
std::optional<std::string> WideToUtf8(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    // Through uint32_t: a negative wchar_t must not pass as a small value.
    const char32_t c = static_cast<uint32_t>(*p);
    if (!IsUnicodeScalar(c)) return std::nullopt;
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace qyx
