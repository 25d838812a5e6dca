#pragma once
// System queries behind getDefaultUILanguage, getSystemFonts and isAppExist, and small helpers.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fd_addon {

extern const std::string DEFAULT_LANGUAGE_CODE;

// Reads a locale variable; nullptr when unset. Tests pass their own.
using GetEnvFn = const char* (*)(const char*);

// The user's first preferred language as a BCP 47 tag (zh_TW.UTF-8 -> zh-TW), or
// DEFAULT_LANGUAGE_CODE when the locale names none.
std::string get_system_language(GetEnvFn getenv_fn = nullptr);

// Font family names known to fontconfig, sorted by bytes, without repeats.
std::vector<std::string> get_system_font_names();

// "%xx" gives one byte, "+" a space; any text is taken (qyx::LenientQueryUnescape says how a
// broken escape is read); never reads past the end of its input.
std::string urlDecode(std::string_view text);

int get_random_number();

size_t writeFunction(void* ptr, size_t size, size_t nmemb, std::string* data);

}  // namespace fd_addon
