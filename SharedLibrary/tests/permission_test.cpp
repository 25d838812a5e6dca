/*
 * Tests the permission records: the flags they carry, their text and dictionary forms, and that
 * they are compared by address. The factory calls hand out shared pointers, and the tests rely on
 * repeated calls giving the same object. The last test depends on that too, since it compares
 * pointers and not flags.
 */
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "SharedLibrary/Model/FDPermission.h"

namespace vesk::shared {
namespace {

TEST(FDPermissionRecord, SharedRecordsAndTheirForms) {
  const struct {
    std::shared_ptr<const FDPermission> record;
    bool bluetooth, listen, post;
    const char* description;
  } rows[] = {
      {FDPermission::none(), false, false, false, "bluetooth: false, listenEvent: false, postEvent: false"},
      {FDPermission::bluetoothOnly(), true, false, false, "bluetooth: true, listenEvent: false, postEvent: false"},
      {FDPermission::bluetoothAndListenEvent(), true, true, false,
       "bluetooth: true, listenEvent: true, postEvent: false"},
      {FDPermission::all(), true, true, true, "bluetooth: true, listenEvent: true, postEvent: true"},
  };
  // The dictionary is compared as a whole map, so a missing or additional key fails just as a
  // wrong flag does.
  for (const auto& row : rows) {
    EXPECT_EQ(row.record->bluetooth, row.bluetooth);
    EXPECT_EQ(row.record->listenEvent, row.listen);
    EXPECT_EQ(row.record->postEvent, row.post);
    EXPECT_EQ(row.record->debugDescription(), row.description);
    EXPECT_EQ(row.record->toDictionary(), (std::map<std::string, bool>{
                                              {"kBluetooth", row.bluetooth},
                                              {"kListenEvent", row.listen},
                                              {"kPostEvent", row.post},
                                          }));
  }
}

// Comparing two shared_ptr values compares addresses. The first check therefore passes only if
// both calls to all() return one object, while a new record with the same three true flags is
// still unequal.
TEST(FDPermissionRecord, IdentityIsTheOnlyEquality) {
  EXPECT_EQ(FDPermission::all(), FDPermission::all());
  EXPECT_EQ(FDPermission::all().get(), FDPermission::all().get());
  auto fresh = std::make_shared<const FDPermission>(true, true, true);
  EXPECT_NE(fresh, FDPermission::all());
  EXPECT_NE(FDPermission::none(), FDPermission::bluetoothOnly());
}

// What the probe found granted picks the one shared record with those flags.
TEST(FDPermissionRecord, OfWhatTheProbeGranted) {
  using platform::permissions::Granted;
  const struct {
    Granted granted;
    std::shared_ptr<const FDPermission> record;
  } rows[] = {
      {Granted::none, FDPermission::none()},
      {Granted::bluetooth, FDPermission::bluetoothOnly()},
      {Granted::bluetoothAndListenEvent, FDPermission::bluetoothAndListenEvent()},
      {Granted::all, FDPermission::all()},
  };
  // Pointer comparison again: a newly made record with the right flags would fail here.
  for (const auto& row : rows) EXPECT_EQ(FDPermission::of(row.granted), row.record);
}

}  // namespace
}  // namespace vesk::shared
