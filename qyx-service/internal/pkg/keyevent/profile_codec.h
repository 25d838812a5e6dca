#pragma once
// Key-binding profiles as data, and the text of a serial's profile file: encoded and decoded
// here, read and written by the profile store.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "qyx-service/internal/pkg/keyevent/event_type.h"
#include "qyx/result.h"

namespace qyx::keyevent {

struct GamingMode {
  bool CmdTab = false;
  bool CmdQ = false;
  bool operator==(const GamingMode&) const = default;
};

using ActionTable = std::map<uint16_t, Action>;

struct Profile {
  ActionTable CommonKeyEvent;    // "commonEvent": key reports 0x71
  ActionTable CommonFnKeyEvent;  // "commonFnKeyEvent": Fn reports 0x61
  ActionTable SpecialKeyEvent;   // "specialKeyEvent": reports 0x72 (custom lever position)
  ActionTable MSKeyEvent;        // "msKeyEvent": mouse key reports 0x12 0x01
  ::qyx::keyevent::GamingMode GamingMode;
};

inline constexpr int64_t kProfileCount = 6;
inline constexpr int64_t kDefaultProfile = 6;
// What getCurrentLever gives for a serial without profile data.
inline constexpr int64_t kNoLever = 255;

struct ProfileData {
  int64_t CurrentLever = 0;
  int64_t CurrentProfile = kDefaultProfile;
  std::map<int64_t, Profile> Profiles;
};

// Profiles 1 to 6, each empty; current profile 6, lever 0.
ProfileData DefaultProfileData();

// The file's text: indented JSON of the profiles, keys in byte order of their text, "<", ">" and
// "&" written as \u escapes, no line break at the end.
std::string EncodeProfiles(const std::map<int64_t, Profile>& profiles);
// A profile file holds a few hundred bindings at most; anything far larger is not ours.
inline constexpr size_t kMaxProfileFileBytes = 4 * 1024 * 1024;

// Reads a file's text over the defaults; an error when the text is not an object of profile
// numbers to objects (the defaults then stand).
Result<ProfileData> DecodeProfiles(std::string_view text, const ActionFactory& make);

}  // namespace qyx::keyevent
