#pragma once
// Small text helpers shared by the handlers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::utils {

// Numbered elements such as <color_count_2 key="5"> become <color_count index="2" key="5">, and
// their end tags </color_count_2> become </color_count>.
std::string xmlNormalization(std::string_view text, std::string_view tag);

// Bytes as lower-case hex pairs joined by single spaces ("51 2c 00").
std::string bytesToString(const std::vector<uint8_t>& bytes);

}  // namespace vesk::utils
