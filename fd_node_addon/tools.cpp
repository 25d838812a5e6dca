/*
 * Supplies the system queries and small helpers behind the add-on's functions. The language comes
 * from the locale variables through a replaceable reader, and the font names from fontconfig,
 * whose objects are released on every return path. No function keeps state of its own between
 * calls.
 */
#include "tools.h"

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>

#include "qyx/percent_encoding.h"

namespace fd_addon {

const std::string DEFAULT_LANGUAGE_CODE = "en-US";

namespace {

// Locale variables in the order that decides the interface language.
constexpr const char* kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Cuts the encoding or modifier before swapping underscores: "de_DE@euro" becomes "de-DE".
std::string ToBcp47(std::string value) {
  if (auto at = value.find_first_of(".@"); at != std::string::npos) value.resize(at);
  for (char& c : value) {
    if (c == '_') c = '-';
  }
  return value;
}

}  // namespace

std::string get_system_language(GetEnvFn getenv_fn) {
  // A lambda without captures converts to GetEnvFn, which avoids taking the address of a standard
  // library function.
  if (getenv_fn == nullptr) getenv_fn = [](const char* name) -> const char* { return std::getenv(name); };
  for (const char* name : kLocaleVariables) {
    const char* raw = getenv_fn(name);
    if (raw == nullptr || *raw == '\0') continue;
    std::string value(raw);
    // LANGUAGE is a colon-separated priority list.
    if (std::string_view(name) == "LANGUAGE") value = value.substr(0, value.find(':'));
    // A list such as ":en" has an empty first item, so the next variable is tried.
    if (value.empty()) continue;
    std::string tag = ToBcp47(value);
    // "C.UTF-8" is already cut to "C" here. Such a locale ends the search; later variables are not
    // asked.
    if (tag.empty() || tag == "C" || tag == "POSIX") return DEFAULT_LANGUAGE_CODE;
    return tag;
  }
  return DEFAULT_LANGUAGE_CODE;
}

std::vector<std::string> get_system_font_names() {
  // The set both sorts by bytes and drops the repeats that arise when several fonts share a
  // family.
  std::set<std::string> names;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), &FcPatternDestroy);
  // The argument list is variadic and ends at a null pointer; the cast makes sure a pointer is
  // passed, not an integer.
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
      FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr)), &FcObjectSetDestroy);
  if (!pattern || !objects) return {};
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(
      FcFontList(nullptr, pattern.get(), objects.get()), &FcFontSetDestroy);
  if (!fonts) return {};
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
      // The family text belongs to the pattern, so it is copied before the font set is destroyed.
      names.insert(reinterpret_cast<const char*>(family));
    }
  }
  return {names.begin(), names.end()};
}

std::string urlDecode(std::string_view text) { return qyx::LenientQueryUnescape(text); }

int get_random_number() {
  std::random_device device("/dev/urandom");
  // A new engine is seeded on each call, so threads share nothing; both 1 and 100000 can come out.
  std::mt19937 engine(device());
  std::uniform_int_distribution<int> dist(1, 100000);
  return dist(engine);
}

size_t writeFunction(void* ptr, size_t size, size_t nmemb, std::string* data) {
  // Appends by count, so NUL bytes are kept and no terminator is needed.
  data->append(static_cast<const char*>(ptr), size * nmemb);
  return size * nmemb;
}

}  // namespace fd_addon
