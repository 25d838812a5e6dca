// Feeds arbitrary bodies of POST /device/keyevent through what button assignment does with them
// short of the device: the record's decoder, the keyboard and mouse plans (target numbers, query
// decoding, shortcut choices), the assignment reports, and the bindings in a profile store.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "qyx-service/internal/pkg/keyevent/assignment.h"
#include "qyx-service/internal/pkg/keyevent/profile_store.h"
#include "qyx-service/internal/pkg/keyevent/testing/inert_actions.h"
#include "qyx/logger.h"
#include "qyx/records.h"

namespace {

using namespace qyx::keyevent;

using qyx::keyevent::testing::InMemoryProfileStore;

ProfileStore& Store() {
  static ProfileStore* store = [] {
    qyx::log::SetGlobalLevel(qyx::log::Level::Fatal);
    ProfileStore* s = &(new InMemoryProfileStore)->store;
    s->LoadProfileData("S");
    return s;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ProfileStore& store = Store();
  auto req = qyx::records::KeyEventCommandReq::FromJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req.ok()) return 0;
  for (const auto& button : req->Buttons) {
    const uint16_t source = KeyId(button.SourceKey);
    const bool mouse = (button.TargetKey_3 & 1) != 0;
    auto plan = mouse ? PlanMouseButton(button, "/gear") : PlanKeyboardButton(button);
    if (mouse) {
      store.RemoveKeyEventBinding("S", source);
      if (plan.bind) store.HandleMouseKeyEventBinding("S", source, store.MakeAction(*plan.bind));
      if (plan.target) (void)ReportText(MouseAssignmentReport(source, *plan.target));
    } else {
      store.RemoveKeyboardKeyEventBinding("S", source);
      if (plan.bind) store.HandleKeyEventBinding("S", source, store.MakeAction(*plan.bind));
      if (plan.target) (void)ReportText(KeyboardAssignmentReport(req->ProductID, source, *plan.target));
    }
  }
  if (auto snapshot = store.Snapshot("S")) (void)EncodeProfiles(snapshot->Profiles);
  return 0;
}
