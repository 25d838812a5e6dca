#pragma once
// Small text helpers shared by the simulator's pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

// UTF-8 to UTF-32 wide text; invalid sequences become U+FFFD.
std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const wchar_t* wide);

// Lower-case hex without separators; parsing also accepts upper case and spaces between bytes.
std::string ToHex(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> FromHex(const std::string& hex);

}  // namespace devsim
