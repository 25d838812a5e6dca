// libFuzzer target for the record decoders: no input may crash a decoder, and whatever decodes
// must encode and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qyx/catalogue.h"
#include "qyx/records.h"

namespace {

template <typename T>
void RoundTrip(std::string_view text) {
  auto first = T::FromJson(text);
  if (!first.ok()) return;
  auto second = T::FromJson(first.value().ToJson());
  if (!second.ok() || !(second.value() == first.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace qyx::records;
  RoundTrip<CommandReq>(text);
  RoundTrip<CommandResp>(text);
  RoundTrip<KeyEventCommandReq>(text);
  RoundTrip<KeyEventProfileReq>(text);
  RoundTrip<HWInfoEventReq>(text);
  RoundTrip<NodeFDDevice>(text);
  RoundTrip<DeviceEntry>(text);
  RoundTrip<qyx::catalogue::VeskDevice>(text);
  if (auto list = ReadDeviceList(text); list.ok()) {
    auto again = ReadDeviceList(WriteDeviceList(list.value()));
    if (!again.ok() || again.value() != list.value()) std::abort();
  }
  auto bytes = DecodeBase64(text);
  if (bytes.ok() && DecodeBase64(EncodeBase64(bytes.value())).value() != bytes.value()) std::abort();
  return 0;
}
