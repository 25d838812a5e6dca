#pragma once
// Small text helpers shared by the simulator's pieces, on the support library's UTF-8 codec and
// hex text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

// UTF-8 to UTF-32 wide text: each byte that starts no well-formed character becomes U+FFFD.
std::wstring Utf8ToWide(const std::string& utf8);
// Wide text to UTF-8 up to its first NUL: a value that is no Unicode scalar value becomes U+FFFD.
std::string WideToUtf8(const wchar_t* wide);

// Lower-case hex without separators; parsing also accepts upper case and white space between bytes.
std::string ToHex(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> FromHex(const std::string& hex);

}  // namespace devsim
