#pragma once
// A device page's file-chooser request, as the page posts it to the "fdmacapp" handler:
//   {"Mode": "21" | "12" | "13", "FileType": <integer>, "FileTypeName": "png_jpg"}
// and what the chooser is set up to offer for it. Pure data: the dialog and the reply live in
// FilePanel.h.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qyx/result.h"

namespace fdui {

// A page's request body is a short JSON object; anything longer is refused before parsing.
inline constexpr std::size_t kMaxRequestSize = 64 * 1024;
// The request is a flat object; nesting deeper than this is refused.
inline constexpr int kMaxRequestDepth = 8;

inline constexpr const char* kModeFolder = "21";
inline constexpr const char* kModeApplication = "12";
inline constexpr const char* kModeFile = "13";

struct FilePanelRequest {
  std::string mode;                        // "Mode", required text
  std::optional<std::int64_t> fileType;    // "FileType", an integer when present and not null
  std::vector<std::string> fileTypeNames;  // "FileTypeName" split at "_"; empty when absent or not text
};

// Decodes a request body. Fails for a body that is too long or too deep, not a JSON object,
// without "Mode" or with a "Mode" that is not text, or with a "FileType" that is not an integer.
qyx::Result<FilePanelRequest> parseFilePanelRequest(std::string_view body);

enum class ChooserKind { folder, file };
enum class StartFolder { documents, applications };

// How the chooser is set up for one request. allowedTypes are MIME type names in the order the
// request gives them; an empty list lets every file through.
struct PanelSetup {
  std::string mode;
  ChooserKind kind = ChooserKind::file;
  StartFolder start = StartFolder::documents;
  std::vector<std::string> allowedTypes;
};

// The error of a mode the chooser does not offer.
struct InvalidMode {
  std::string domain = "Invalid mode";
  long code = 1;
  std::string mode;  // the user-info "mode"
};

// The MIME type for a file-name extension, or nothing when none is known.
using ExtensionTypeResolver = std::function<std::optional<std::string>(const std::string& extension)>;

// Allowed types for a content-type code: 1 jpeg; 2 gif; 3 gif, jpeg; 4 jpeg, png; 5 jpeg, png, gif;
// 7 one per name (dots removed; names not of 1..16 letters and digits, and unknown extensions,
// skipped); any other code none.
std::vector<std::string> contentTypes(std::int64_t code, const std::vector<std::string>& names,
                                      const ExtensionTypeResolver& resolve);

// Sets the chooser up for a request: "21" a folder, "12" a file from the applications folder,
// "13" a file of the request's types (no restriction without "FileType"); any other mode fails.
std::variant<PanelSetup, InvalidMode> configurePanel(const FilePanelRequest& request,
                                                     const ExtensionTypeResolver& resolve);

}  // namespace fdui
