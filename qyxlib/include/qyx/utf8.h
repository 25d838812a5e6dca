#pragma once
// The one UTF-8 codec. Well-formed means RFC 3629: shortest form only, no surrogates (U+D800 to
// U+DFFF), nothing past U+10FFFF. Decoding is linear in its input.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qyx {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool IsUnicodeScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// One character decoded at the start of a text: its code point and how many bytes it took.
struct Utf8Char {
  char32_t code_point;
  size_t length;
};
// The character at `at`; nothing when the bytes there are not one well-formed character (a stray
// continuation byte, a bad lead byte, a truncated sequence, an overlong form, a surrogate or a
// value past U+10FFFF). `at` must be inside the text.
std::optional<Utf8Char> DecodeUtf8At(std::string_view text, size_t at);

// The code points of `text`; nothing when it is not well-formed.
std::optional<std::u32string> DecodeUtf8(std::string_view text);
// The code points of `text`, each byte that starts no well-formed character read as U+FFFD.
std::u32string DecodeUtf8Lenient(std::string_view text);
// `text` with each byte that starts no well-formed character replaced by U+FFFD's three bytes.
std::string ReplaceInvalidUtf8(std::string_view text);

// Appends the UTF-8 form of `c`; a value that is not a Unicode scalar value is written as U+FFFD.
void AppendUtf8(std::string& out, char32_t c);
// The UTF-8 form of wide text (hidapi's and the simulator's wchar_t, UTF-32 on Linux) up to its
// first NUL; nothing for a null pointer or a value that is not a Unicode scalar value.
std::optional<std::string> WideToUtf8(const wchar_t* text);

}  // namespace qyx
