/*
 * Feeds malformed, very large and unusual JSON to DecodeProfiles to see what is refused, then
 * checks the key order that EncodeProfiles writes.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "keyevent_fakes.h"
#include "qyx-service/internal/pkg/keyevent/profile_codec.h"

namespace qyx::keyevent {
namespace {

TEST(ProfileDecodeTest, HostileFiles) {
  auto make = testsupport::RecordingFactory(std::make_shared<testsupport::ActionRuns>());
  // Deep nesting must end in an error instead of exhausting the stack.
  EXPECT_FALSE(DecodeProfiles(std::string(100000, '['), make).ok());
  EXPECT_FALSE(DecodeProfiles(std::string(5 * 1024 * 1024, ' '), make).ok());
  EXPECT_FALSE(DecodeProfiles("{\"1\": {\"commonEvent\": {\"1\": {\"type\": \"Paste", make).ok());
  EXPECT_FALSE(DecodeProfiles("", make).ok());
  // Numbers outside 1 to 6 are kept; a null profile is an empty one.
  auto data = DecodeProfiles(R"({"9": {}, "-1": null, "+2": {}})", make);
  ASSERT_TRUE(data.ok());
  // Eight are the six default profiles plus 9 and -1; +2 falls on the existing 2.
  EXPECT_EQ(data->Profiles.size(), 8u);
  EXPECT_TRUE(data->Profiles.count(9));
  EXPECT_TRUE(data->Profiles.count(-1));
  // Keys sort as text: "-1" before "1" before "10" before "2".
  data->Profiles[10];
  std::string text = EncodeProfiles(data->Profiles);
  EXPECT_LT(text.find("\"-1\""), text.find("\"1\""));
  EXPECT_LT(text.find("\"1\""), text.find("\"10\""));
  EXPECT_LT(text.find("\"10\""), text.find("\"2\""));
}

}  // namespace
}  // namespace qyx::keyevent
