/*
 * Puts the product name into a translated text, passed by its explicit length.
 */
#include "zidi/Texts.h"

#include "platform/desktop/translations.h"

namespace zidi {

QString productText(const char* id) {
  return platform::desktop::TextWithArgument(
      id, QString::fromUtf8(kProductName.data(), static_cast<qsizetype>(kProductName.size())));
}

}  // namespace zidi
