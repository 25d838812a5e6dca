// Feeds arbitrary input reports to the dispatcher and arbitrary profile files to the reader.
// The first byte chooses: even, a report (next two bytes the product id); odd, a profile file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qyx-service/internal/pkg/keyevent/dispatcher.h"
#include "qyx-service/internal/pkg/keyevent/profile_store.h"
#include "qyx-service/internal/pkg/keyevent/testing/inert_actions.h"
#include "qyx/logger.h"

namespace {

using namespace qyx::keyevent;

using qyx::keyevent::testing::InMemoryProfileStore;
using qyx::keyevent::testing::MakeInert;

// Built on the first input and shared by all later ones. The owning object is never deleted, so
// the reference stays valid until the process ends.
ProfileStore& Store() {
  static ProfileStore* store = [] {
    qyx::log::SetGlobalLevel(qyx::log::Level::Fatal);
    ProfileStore* s = &(new InMemoryProfileStore)->store;
    s->LoadProfileData("K");
    s->LoadProfileData("M");
    ActionFields f;
    f.Type = kShowDesktopEvent;
    s->HandleKeyEventBinding("K", 0x0002, MakeInert(f));
    s->HandleKeyEventBinding("K", 0x0033, MakeInert(f));
    s->HandleKeyEventBinding("K", 0x0018, MakeInert(f));
    s->HandleMouseKeyEventBinding("M", 0x0010, MakeInert(f));
    return s;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProfileStore& store = Store();
  if (size < 1) return 0;
  // The low bits of byte 0 steer the run: bit 0 picks the profile reader, bit 1 the serial number,
  // bit 2 the dongle. For example 0x06 is a report from "K" through a dongle, and 0x00 one from
  // "M" without.
  if (data[0] & 1) {
    auto decoded = DecodeProfiles(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), MakeInert);
    // Only profiles the reader accepted are written back, which tests the encoder on data that
    // came from outside.
    if (decoded.ok()) (void)EncodeProfiles(decoded->Profiles);
    return 0;
  }
  if (size < 3) return 0;
  qyx::records::KeyEventData report;
  // Low byte first: 0x34 then 0x12 gives 0x1234. An input of exactly three bytes is still used and
  // leaves the report's data empty.
  report.ProductID = static_cast<uint16_t>(data[1] | data[2] << 8);
  report.SerialNumber = (data[0] & 2) ? "K" : "M";
  report.IsVornDongle = (data[0] & 4) != 0;
  report.DongleSN = report.IsVornDongle ? "D<&>" : "";
  report.Data.assign(data + 3, data + size);
  Decision d = DecideKeyEvent(report, store);
  (void)d;
  return 0;
}
