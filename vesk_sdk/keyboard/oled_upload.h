#pragma once
// The keyboard's OLED display: picture and banner uploads and the small display settings.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keyboard/command.h"
#include "oled/picture.h"
#include "qyx/result.h"

namespace vesk::keyboard {

using Bytes = std::vector<uint8_t>;

enum class UploadKind { GreyPicture, RGBPicture, GreyBanner, RGBBanner };

// The numbered data reports of an upload: consecutive slices of data, each numbered by how many
// reports follow it. A grey banner gets an even count (a last report without data when needed).
// An error when the count does not fit the upload's number field.
qyx::Result<std::vector<Bytes>> MakeDataReports(UploadKind kind, const Bytes& data, bool wireless);

// What a picture upload of this kind (GreyPicture or RGBPicture) takes, checked from the picture
// file's header before it is decoded: pictures up to the display's size, and a picture stream
// that fits the upload's report budget.
oled::PictureLimits PictureUploadLimits(UploadKind kind, bool wireless);

// Sends colour data reports as batches of 20, each through the batch loop, holding the library
// lock already; false when a batch fails.
bool SendBatches(UploadKind kind, const std::string& pid, const std::string& sn,
                 const std::vector<Bytes>& reports);

std::optional<std::string> funcSetOledAnimation(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetOledCustomImage(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetOledCustomBanner(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetOledBrightness(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetOledOpenStatus(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetOledNotification(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetAMOledSwitch(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetAMOledMode(const std::string&, const std::string&, const Function&);
std::optional<std::string> funcSetKPMSwitch(const std::string&, const std::string&, const Function&);

}  // namespace vesk::keyboard
