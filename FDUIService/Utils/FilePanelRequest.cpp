/*
 * Turns a page's request body into a chooser set-up without touching files or windows.
 * parseFilePanelRequest checks size, nesting and field types and yields the plain fields;
 * configurePanel then maps the mode to a kind and a start folder, and for a file request with a
 * type code takes the MIME names from contentTypes. The extension lookup is passed in as a
 * function, so nothing here depends on a MIME database.
 */
#include "FDUIService/Utils/FilePanelRequest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace fdui {

namespace {

using nlohmann::json;

struct TypeCodeRow {
  std::int64_t code;
  std::vector<std::string> types;
};

const std::vector<TypeCodeRow>& typeCodeTable() {
  static const std::vector<TypeCodeRow> table = {
      {1, {"image/jpeg"}},
      {2, {"image/gif"}},
      {3, {"image/gif", "image/jpeg"}},
      {4, {"image/jpeg", "image/png"}},
      {5, {"image/jpeg", "image/png", "image/gif"}},
  };
  return table;
}

constexpr std::int64_t kNamedTypesCode = 7;
constexpr std::size_t kMaxExtensionLength = 16;

// Empty pieces are kept: "png__jpg" gives "png", "" and "jpg", and an empty text gives one empty
// name. cleanExtension drops them later.
std::vector<std::string> splitNames(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('_', start);
    names.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

// A name as an extension: dots removed, then 1..16 ASCII letters and digits, else nothing.
std::optional<std::string> cleanExtension(const std::string& name) {
  std::string ext;
  for (const char c : name) {
    // Dots go wherever they stand, so ".png" becomes "png" and "tar.gz" becomes "targz". The
    // length limit counts what is left.
    if (c == '.') continue;
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return std::nullopt;
    ext.push_back(c);
  }
  if (ext.empty() || ext.size() > kMaxExtensionLength) return std::nullopt;
  return ext;
}

}  // namespace

qyx::Result<FilePanelRequest> parseFilePanelRequest(std::string_view body) {
  if (body.size() > kMaxRequestSize) return qyx::Error{"request too long"};
  bool tooDeep = false;
  // Returning false only discards the value at hand while the parser reads on. The flag therefore
  // stays set, so that everything after it is discarded too and the cause can be reported.
  const json::parser_callback_t limitDepth = [&tooDeep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxRequestDepth) tooDeep = true;
    return !tooDeep;
  };
  json value = json::parse(body, limitDepth, /*allow_exceptions=*/false);
  // Checked before the object test, since a discarded value would otherwise be reported as not
  // being an object.
  if (tooDeep) return qyx::Error{"request nested too deeply"};
  if (value.is_discarded() || !value.is_object()) return qyx::Error{"request is not a JSON object"};

  FilePanelRequest request;
  const auto mode = value.find("Mode");
  if (mode == value.end() || !mode->is_string()) return qyx::Error{"\"Mode\" missing or not text"};
  request.mode = mode->get<std::string>();

  const auto fileType = value.find("FileType");
  if (fileType != value.end() && !fileType->is_null()) {
    // is_number_integer is also true for unsigned values, so the unsigned case comes first. 4
    // arrives here, -1 in the next branch, and 4.0 is a float and is refused.
    if (fileType->is_number_unsigned()) {
      // Past the signed range it names no code the table knows; keep it as an unknown code.
      const auto code = fileType->get<std::uint64_t>();
      request.fileType = code > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(code);
    } else if (fileType->is_number_integer()) {
      request.fileType = fileType->get<std::int64_t>();
    } else {
      return qyx::Error{"\"FileType\" is not an integer"};
    }
  }

  const auto names = value.find("FileTypeName");
  // A value that is not text is ignored here, while a wrong "FileType" fails the whole request.
  if (names != value.end() && names->is_string()) request.fileTypeNames = splitNames(names->get<std::string>());
  return request;
}

std::vector<std::string> contentTypes(std::int64_t code, const std::vector<std::string>& names,
                                      const ExtensionTypeResolver& resolve) {
  if (code == kNamedTypesCode) {
    std::vector<std::string> types;
    for (const auto& name : names) {
      const auto ext = cleanExtension(name);
      if (!ext) continue;
      const auto type = resolve ? resolve(*ext) : std::nullopt;
      // Different extensions can share a type: "png", "jpg" and "jpeg" give image/png and
      // image/jpeg, each listed once in the order first met.
      if (type && std::find(types.begin(), types.end(), *type) == types.end()) types.push_back(*type);
    }
    return types;
  }
  for (const auto& row : typeCodeTable()) {
    if (row.code == code) return row.types;
  }
  return {};
}

std::variant<PanelSetup, InvalidMode> configurePanel(const FilePanelRequest& request,
                                                     const ExtensionTypeResolver& resolve) {
  PanelSetup setup;
  setup.mode = request.mode;
  if (request.mode == kModeFolder) {
    setup.kind = ChooserKind::folder;
  } else if (request.mode == kModeApplication) {
    setup.start = StartFolder::applications;
  } else if (request.mode == kModeFile) {
    // The type fields count in this mode only; the other two leave the list empty, which means no
    // restriction.
    if (request.fileType) setup.allowedTypes = contentTypes(*request.fileType, request.fileTypeNames, resolve);
  } else {
    return InvalidMode{.mode = request.mode};
  }
  return setup;
}

}  // namespace fdui
