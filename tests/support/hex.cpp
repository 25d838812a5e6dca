/*
 * Passes both conversions to the qyx hex helpers, adding the space between bytes and a variant
 * that aborts on malformed text.
 */
#include "tests/support/hex.h"

#include <cstdio>
#include <cstdlib>

#include "qyx/hex.h"

namespace qyx::testing {

std::string Hex(const uint8_t* data, size_t size) { return qyx::HexText(data, size, " "); }

std::optional<Bytes> ParseHex(std::string_view text) { return qyx::ParseHex(text); }

Bytes FromHex(std::string_view text) {
  auto bytes = ParseHex(text);
  if (!bytes) {
    // The precision is needed because a string_view need not end in a zero byte.
    std::fprintf(stderr, "malformed hex in a test: \"%.*s\"\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return *bytes;
}

}  // namespace qyx::testing
