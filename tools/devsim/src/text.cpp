/*
 * Converts between UTF-8 and wide text, one code point per wchar_t, which relies on a 32-bit
 * wchar_t; hex goes straight to the support library.
 */
#include "text.h"

#include "qyx/hex.h"
#include "qyx/utf8.h"

namespace devsim {

std::wstring Utf8ToWide(const std::string& utf8) {
  const std::u32string decoded = qyx::DecodeUtf8Lenient(utf8);
  return std::wstring(decoded.begin(), decoded.end());
}

std::string WideToUtf8(const wchar_t* wide) {
  std::string out;
  // A null pointer gives empty text.
  if (wide == nullptr) return out;
  for (; *wide != L'\0'; ++wide) qyx::AppendUtf8(out, static_cast<uint32_t>(*wide));
  return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) { return qyx::HexText(bytes); }

std::optional<std::vector<uint8_t>> FromHex(const std::string& hex) { return qyx::ParseHex(hex); }

}  // namespace devsim
