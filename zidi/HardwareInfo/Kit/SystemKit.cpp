/*
 * Builds a description of the machine once, in the SystemKit constructor, from text files of
 * /proc, /sys and /etc under a root folder. The model is looked up by its DMI product name in a
 * table of Macs, with the maker's and product's names as the fallback; operating system, boot
 * time, processor, graphics and system disk each have their own reader. A reader that fails leaves
 * its part as none or "Unknown" and the others still run. The platform is derived last, from the
 * processor name.
 */
#include "zidi/HardwareInfo/Kit/SystemKit.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <set>

#include "zidi/HardwareInfo/Kit/Log.h"
#include "zidi/HardwareInfo/Kit/SysFiles.h"

namespace zidi {
namespace {

// Ties a Platform to its text form, which RawValue looks up.
struct PlatformRow {
  Platform platform;
  std::string_view raw;
};
// A Platform without a row here has an empty text form, so a new enum value needs a row too.
constexpr PlatformRow kPlatforms[] = {
    {Platform::intel, "intel"},   {Platform::m1, "m1"},       {Platform::m1Pro, "m1Pro"},
    {Platform::m1Max, "m1Max"},   {Platform::m1Ultra, "m1Ultra"}, {Platform::m2, "m2"},
    {Platform::m2Pro, "m2Pro"},   {Platform::m2Max, "m2Max"}, {Platform::m2Ultra, "m2Ultra"},
    {Platform::m3, "m3"},         {Platform::m3Pro, "m3Pro"}, {Platform::m3Max, "m3Max"},
    {Platform::m3Ultra, "m3Ultra"},
};

struct DeviceTypeRow {
  deviceType type;
  std::string_view raw;
};
// Works as kPlatforms does, for the kind of machine.
constexpr DeviceTypeRow kDeviceTypes[] = {
    {deviceType::unknown, "unknown"},       {deviceType::macMini, "macMini"},
    {deviceType::macPro, "macPro"},         {deviceType::iMac, "iMac"},
    {deviceType::iMacPro, "iMacPro"},       {deviceType::macbook, "macbook"},
    {deviceType::macbookAir, "macbookAir"}, {deviceType::macbookPro, "macbookPro"},
    {deviceType::macStudio, "macStudio"},
};

// One known Mac: the identifier is the key, the rest is copied into a model_s by LookUpMacModel.
struct MacModelRow {
  std::string_view identifier;
  std::string_view name;
  std::int64_t year;
  deviceType type;
};
// The search runs from the top and stops at the first match, so identifiers have to be unique: a
// repeated one further down would not be reached. The raw string form lets the inch mark and the
// brackets stand in a name without escapes.
constexpr MacModelRow kMacModels[] = {
    {"Macmini6,1", R"x(Mac mini)x", 2012, deviceType::macMini},
    {"Macmini6,2", R"x(Mac mini)x", 2012, deviceType::macMini},
    {"Macmini7,1", R"x(Mac mini)x", 2014, deviceType::macMini},
    {"Macmini8,1", R"x(Mac mini)x", 2018, deviceType::macMini},
    {"Macmini9,1", R"x(Mac mini (M1))x", 2020, deviceType::macMini},
    {"Mac14,3", R"x(Mac mini (M2))x", 2023, deviceType::macMini},
    {"Mac14,12", R"x(Mac mini (M2 Pro))x", 2023, deviceType::macMini},
    {"Mac13,1", R"x(Mac Studio (M1 Max))x", 2022, deviceType::macStudio},
    {"Mac13,2", R"x(Mac Studio (M1 Ultra))x", 2022, deviceType::macStudio},
    {"Mac14,13", R"x(Mac Studio (M2 Max))x", 2023, deviceType::macStudio},
    {"Mac14,14", R"x(Mac Studio (M2 Ultra))x", 2023, deviceType::macStudio},
    {"MacPro5,1", R"x(Mac Pro)x", 2010, deviceType::macPro},
    {"MacPro6,1", R"x(Mac Pro)x", 2016, deviceType::macPro},
    {"MacPro7,1", R"x(Mac Pro)x", 2019, deviceType::macPro},
    {"Mac14,8", R"x(Mac Pro (M2 Ultra))x", 2023, deviceType::macPro},
    {"iMac12,1", R"x(iMac 27-Inch)x", 2011, deviceType::iMac},
    {"iMac13,1", R"x(iMac 21.5-Inch)x", 2012, deviceType::iMac},
    {"iMac13,2", R"x(iMac 27-Inch)x", 2012, deviceType::iMac},
    {"iMac14,2", R"x(iMac 27-Inch)x", 2013, deviceType::iMac},
    {"iMac15,1", R"x(iMac 27-Inch)x", 2014, deviceType::iMac},
    {"iMac17,1", R"x(iMac 27-Inch)x", 2015, deviceType::iMac},
    {"iMac18,1", R"x(iMac 21.5-Inch)x", 2017, deviceType::iMac},
    {"iMac18,2", R"x(iMac 21.5-Inch)x", 2017, deviceType::iMac},
    {"iMac18,3", R"x(iMac 27-Inch)x", 2017, deviceType::iMac},
    {"iMac19,1", R"x(iMac 27-Inch)x", 2019, deviceType::iMac},
    {"iMac20,1", R"x(iMac 27-Inch)x", 2020, deviceType::iMac},
    {"iMac20,2", R"x(iMac 27-Inch)x", 2020, deviceType::iMac},
    {"iMac21,1", R"x(iMac 24-Inch (M1))x", 2021, deviceType::iMac},
    {"iMac21,2", R"x(iMac 24-Inch (M1))x", 2021, deviceType::iMac},
    {"Mac15,4", R"x(iMac 24-Inch (M3, 8 CPU/8 GPU))x", 2023, deviceType::iMac},
    {"Mac15,5", R"x(iMac 24-Inch (M3, 8 CPU/10 GPU))x", 2023, deviceType::iMac},
    {"iMacPro1,1", R"x(iMac Pro)x", 2017, deviceType::iMacPro},
    {"MacBook8,1", R"x(MacBook)x", 2015, deviceType::macbook},
    {"MacBook9,1", R"x(MacBook)x", 2016, deviceType::macbook},
    {"MacBook10,1", R"x(MacBook)x", 2017, deviceType::macbook},
    {"MacBookAir5,1", R"x(MacBook Air 11")x", 2012, deviceType::macbookAir},
    {"MacBookAir5,2", R"x(MacBook Air 13")x", 2012, deviceType::macbookAir},
    {"MacBookAir6,1", R"x(MacBook Air 11")x", 2014, deviceType::macbookAir},
    {"MacBookAir6,2", R"x(MacBook Air 13")x", 2014, deviceType::macbookAir},
    {"MacBookAir7,1", R"x(MacBook Air 11")x", 2015, deviceType::macbookAir},
    {"MacBookAir7,2", R"x(MacBook Air 13")x", 2015, deviceType::macbookAir},
    {"MacBookAir8,1", R"x(MacBook Air 13")x", 2018, deviceType::macbookAir},
    {"MacBookAir8,2", R"x(MacBook Air 13")x", 2019, deviceType::macbookAir},
    {"MacBookAir9,1", R"x(MacBook Air 13")x", 2020, deviceType::macbookAir},
    {"MacBookAir10,1", R"x(MacBook Air 13" (M1))x", 2020, deviceType::macbookAir},
    {"Mac14,2", R"x(MacBook Air 13" (M2))x", 2022, deviceType::macbookAir},
    {"Mac14,15", R"x(MacBook Air 15" (M2))x", 2022, deviceType::macbookAir},
    {"MacBookPro9,1", R"x(MacBook Pro 15")x", 2012, deviceType::macbookPro},
    {"MacBookPro9,2", R"x(MacBook Pro 13")x", 2012, deviceType::macbookPro},
    {"MacBookPro10,1", R"x(MacBook Pro 15")x", 2012, deviceType::macbookPro},
    {"MacBookPro10,2", R"x(MacBook Pro 13")x", 2012, deviceType::macbookPro},
    {"MacBookPro11,1", R"x(MacBook Pro 13")x", 2014, deviceType::macbookPro},
    {"MacBookPro11,2", R"x(MacBook Pro 15")x", 2014, deviceType::macbookPro},
    {"MacBookPro11,3", R"x(MacBook Pro 15")x", 2014, deviceType::macbookPro},
    {"MacBookPro11,4", R"x(MacBook Pro 15")x", 2015, deviceType::macbookPro},
    {"MacBookPro11,5", R"x(MacBook Pro 15")x", 2015, deviceType::macbookPro},
    {"MacBookPro12,1", R"x(MacBook Pro 13")x", 2015, deviceType::macbookPro},
    {"MacBookPro13,1", R"x(MacBook Pro 13")x", 2016, deviceType::macbookPro},
    {"MacBookPro13,2", R"x(MacBook Pro 13")x", 2016, deviceType::macbookPro},
    {"MacBookPro13,3", R"x(MacBook Pro 15")x", 2016, deviceType::macbookPro},
    {"MacBookPro14,1", R"x(MacBook Pro 13")x", 2017, deviceType::macbookPro},
    {"MacBookPro14,2", R"x(MacBook Pro 13")x", 2017, deviceType::macbookPro},
    {"MacBookPro14,3", R"x(MacBook Pro 15")x", 2017, deviceType::macbookPro},
    {"MacBookPro15,1", R"x(MacBook Pro 15")x", 2018, deviceType::macbookPro},
    {"MacBookPro15,2", R"x(MacBook Pro 13")x", 2019, deviceType::macbookPro},
    {"MacBookPro15,3", R"x(MacBook Pro 15")x", 2019, deviceType::macbookPro},
    {"MacBookPro15,4", R"x(MacBook Pro 13")x", 2019, deviceType::macbookPro},
    {"MacBookPro16,1", R"x(MacBook Pro 16")x", 2019, deviceType::macbookPro},
    {"MacBookPro16,2", R"x(MacBook Pro 13")x", 2019, deviceType::macbookPro},
    {"MacBookPro16,3", R"x(MacBook Pro 13")x", 2020, deviceType::macbookPro},
    {"MacBookPro17,1", R"x(MacBook Pro 13" (M1))x", 2020, deviceType::macbookPro},
    {"MacBookPro18,1", R"x(MacBook Pro 16" (M1 Pro))x", 2021, deviceType::macbookPro},
    {"MacBookPro18,2", R"x(MacBook Pro 16" (M1 Max))x", 2021, deviceType::macbookPro},
    {"MacBookPro18,3", R"x(MacBook Pro 14" (M1 Pro))x", 2021, deviceType::macbookPro},
    {"MacBookPro18,4", R"x(MacBook Pro 14" (M1 Max))x", 2021, deviceType::macbookPro},
    {"Mac14,7", R"x(MacBook Pro 13" (M2))x", 2022, deviceType::macbookPro},
    {"Mac14,5", R"x(MacBook Pro 14" (M2 Max))x", 2023, deviceType::macbookPro},
    {"Mac14,6", R"x(MacBook Pro 16" (M2 Max))x", 2023, deviceType::macbookPro},
    {"Mac14,9", R"x(MacBook Pro 14" (M2 Pro))x", 2023, deviceType::macbookPro},
    {"Mac14,10", R"x(MacBook Pro 16" (M2 Pro))x", 2023, deviceType::macbookPro},
    {"Mac15,3", R"x(MacBook Pro 14" (M3, 8 CPU/10 GPU))x", 2023, deviceType::macbookPro},
    {"Mac15,6", R"x(MacBook Pro 14" (M3 Pro))x", 2023, deviceType::macbookPro},
    {"Mac15,7", R"x(MacBook Pro 16" (M3 Pro, 12 CPU/18 GPU))x", 2023, deviceType::macbookPro},
    {"Mac15,8", R"x(MacBook Pro 14" (M3 Max, 16 CPU/40 GPU))x", 2023, deviceType::macbookPro},
    {"Mac15,9", R"x(MacBook Pro 16" (M3 Max, 16 CPU/40 GPU))x", 2023, deviceType::macbookPro},
    {"Mac15,10", R"x(MacBook Pro 14" (M3 Max, 14 CPU/30 GPU))x", 2023, deviceType::macbookPro},
    {"Mac15,11", R"x(MacBook Pro 16" (M3 Max, 14 CPU/30 GPU))x", 2023, deviceType::macbookPro},
};

std::int64_t currentYear() {
  std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, so no buffer is shared with other threads.
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900: 124 stands for 2024.
  return local.tm_year + 1900;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes each occurrence in place. The search resumes where the last one was cut out, so text
// that closes up into a new match there is removed too. The pattern must not be empty: it would
// match forever and the loop would not end.
void eraseAll(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// "KEY=value" lines (os-release, uevent); quotes around a value are removed.
std::map<std::string, std::string> keyValueLines(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The last line may lack its line break; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    auto equals = line.find('=');
    // Lines without a key are skipped: blank ones, ones without "=" and ones that begin with it.
    if (equals == std::string_view::npos || equals == 0) continue;
    std::string value(line.substr(equals + 1));
    // Two characters at least, so that a lone quote is not taken for both the opening and the
    // closing one. The quotes must be of the same kind: "Some Linux" in double quotes loses them,
    // a value quoted on one side only stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // emplace keeps the first value when a key is repeated.
    values.emplace(std::string(line.substr(0, equals)), value);
  }
  return values;
}

}  // namespace

// The view points at a string literal in the table, so it stays valid after the return. An
// unlisted value gives an empty view.
std::string_view RawValue(Platform platform) {
  for (const auto& row : kPlatforms) {
    if (row.platform == platform) return row.raw;
  }
  return {};
}

std::string_view RawValue(deviceType type) {
  for (const auto& row : kDeviceTypes) {
    if (row.type == type) return row.raw;
  }
  return {};
}

// Matches parts of the lower-cased name, so case and surrounding words do not matter: "M2 Max"
// becomes "m2 max", finds family m2, then max, and gives m2Max. No name, or one that fits no
// family, gives none.
std::optional<Platform> detectPlatform(const std::optional<cpu_s>& cpu) {
  if (!cpu || !cpu->name) return std::nullopt;
  std::string n = lower(*cpu->name);
  auto has = [&](std::string_view part) { return n.find(part) != std::string::npos; };
  if (has("intel")) return Platform::intel;
  struct Family {
    std::string_view name;
    Platform base, pro, max, ultra;
  };
  // Each row holds a chip family and its four variants, so a new generation needs one more row and
  // no new branch.
  static constexpr Family kFamilies[] = {
      {"m1", Platform::m1, Platform::m1Pro, Platform::m1Max, Platform::m1Ultra},
      {"m2", Platform::m2, Platform::m2Pro, Platform::m2Max, Platform::m2Ultra},
      {"m3", Platform::m3, Platform::m3Pro, Platform::m3Max, Platform::m3Ultra},
  };
  for (const auto& family : kFamilies) {
    if (!has(family.name)) continue;
    if (has("pro")) return family.pro;
    if (has("max")) return family.max;
    if (has("ultra")) return family.ultra;
    // The base chip comes last because its name is also part of the variants' names; tested
    // earlier, it would hide them.
    return family.base;
  }
  return std::nullopt;
}

// The whole identifier has to match, including case: "Mac14,1" does not find "Mac14,12".
std::optional<model_s> LookUpMacModel(const std::string& identifier) {
  for (const auto& row : kMacModels) {
    if (row.identifier == identifier) {
      return model_s{std::string(row.identifier), std::string(row.name), row.year, row.type};
    }
  }
  return std::nullopt;
}

// Joins the words with single spaces, which also drops blanks at both ends. Text made of blanks
// alone gives an empty string.
std::string condensedWhitespace(std::string_view text) {
  std::string out;
  for (const auto& part : SplitWhitespace(text)) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::string CleanedCpuName(std::string_view brand) {
  std::string name(brand);
  // "Acme(R) X9(TM) CPU @ 3.20GHz" becomes "Acme X9   3.20GHz" here; the gap left by the cut words
  // is closed by the last step, so that has to come after the loop.
  for (std::string_view what : {"(TM)", "(R)", "CPU", "@"}) eraseAll(name, what);
  return condensedWhitespace(name);
}

// Every reader takes its paths from root_, so the whole description comes from one tree. The work
// is done here, and device_ is filled by the time the object exists.
SystemKit::SystemKit(const std::filesystem::path& root) : root_(root) {
  device_.model = model_s{"", "Unknown", currentYear(), deviceType::unknown};
  auto identifier = readHWModel();
  if (identifier) {
    if (auto known = LookUpMacModel(*identifier)) {
      device_.model = *known;
    } else {
      // Any other machine: the maker's and the product's DMI names.
      auto vendor = ReadSysText(UnderRoot(root_, "sys/class/dmi/id/sys_vendor"));
      device_.model.id = *identifier;
      // With vendor "Acme" and product "X9" the name is "Acme X9"; a missing or blank vendor
      // leaves "X9" alone.
      device_.model.name = vendor && !vendor->empty() ? *vendor + " " + *identifier : *identifier;
    }
  }
  device_.bootDate = readBootDate();
  device_.os = readOperatingSystem();
  device_.info.cpu = readCPU();
  device_.info.ram = readMemoryModules();
  device_.info.gpu = readGraphics();
  device_.info.disk = readDisk();
  // Has to follow readCPU, whose name it examines. Without a processor record the platform is
  // none.
  device_.platform = detectPlatform(device_.info.cpu);
}

std::optional<std::string> SystemKit::readHWModel() const {
  auto path = UnderRoot(root_, "sys/class/dmi/id/product_name");
  // Reads through ReadSysFile rather than ReadSysText because the log line needs the error text,
  // which the latter drops. The trimming is therefore done below.
  auto text = ReadSysFile(path);
  if (!text) {
    HW_LOG(error, "", "error read product_name: " + text.error());
    return std::nullopt;
  }
  auto name = Trimmed(*text);
  // A blank product name counts as none, so the constructor keeps its "Unknown" model.
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::chrono::system_clock::time_point> SystemKit::readBootDate() const {
  auto text = ReadSysFile(UnderRoot(root_, "proc/stat"));
  if (!text) {
    HW_LOG(error, "", "error get boot time: " + text.error());
    return std::nullopt;
  }
  // The line break in the pattern ties the match to the start of a line, so "btime" inside another
  // word is not found. It also means the entry cannot be the first line, which in /proc/stat holds
  // the processor totals.
  auto at = text->find("\nbtime ");
  if (at == std::string::npos) {
    HW_LOG(error, "", "error get boot time: no btime");
    return std::nullopt;
  }
  // 7 is the length of the pattern with its line break and space, so the slice begins at the
  // number. 32 characters are ample for it, and if they reach into the next line only the first
  // word is used.
  auto parts = SplitWhitespace(std::string_view(*text).substr(at + 7, 32));
  auto seconds = parts.empty() ? std::nullopt : ParseInteger(parts[0]);
  // A time the clock can hold (system_clock counts nanoseconds: up to the year 2262).
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  // Seconds past the limit would overflow when converted to the clock's finer unit in the return
  // below.
  if (!seconds || *seconds < 0 || *seconds > kLatest) {
    HW_LOG(error, "", "error get boot time: bad btime");
    return std::nullopt;
  }
  return std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
}

os_s SystemKit::readOperatingSystem() const {
  // Whatever the file does not provide keeps these values; a missing file returns them unchanged.
  os_s os{"Unknown", {}, "Unknown"};
  auto text = ReadSysFile(UnderRoot(root_, "etc/os-release"));
  // /etc/os-release takes precedence; the one in /usr/lib is the fallback that the os-release
  // format defines.
  if (!text) text = ReadSysFile(UnderRoot(root_, "usr/lib/os-release"));
  if (!text) return os;
  auto values = keyValueLines(*text);
  // PRETTY_NAME is the full title meant for display, so the shorter NAME is used only when it is
  // missing or empty.
  if (auto name = values.find("PRETTY_NAME"); name != values.end() && !name->second.empty()) {
    os.name = name->second;
  } else if (auto plain = values.find("NAME"); plain != values.end() && !plain->second.empty()) {
    os.name = plain->second;
  }
  if (auto build = values.find("BUILD_ID"); build != values.end() && !build->second.empty()) {
    os.build = build->second;
  }
  if (auto version = values.find("VERSION_ID"); version != values.end()) {
    std::int64_t* fields[] = {&os.version.major, &os.version.minor, &os.version.patch};
    std::string_view rest(version->second);
    // Takes up to three parts between dots: "22.04" sets major 22 and minor 4 and leaves patch
    // alone. A part that is not a number leaves its field unchanged and the next is still read.
    // Parts after the third are ignored.
    for (auto* field : fields) {
      auto dot = rest.find('.');
      if (auto number = ParseInteger(rest.substr(0, dot))) *field = *number;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  return os;
}

// Goes through /proc/cpuinfo line by line. Each logical processor has a block of "key : value"
// lines, ended by a blank line. Counting the "processor" lines gives the logical cores, and
// counting distinct pairs of package and core id gives the physical ones.
std::optional<cpu_s> SystemKit::readCPU() const {
  auto text = ReadSysFile(UnderRoot(root_, "proc/cpuinfo"));
  if (!text) {
    HW_LOG(error, "", "read cores number: " + text.error());
    return std::nullopt;
  }
  cpu_s cpu;
  std::int64_t logical = 0;
  // Threads of one core repeat the same pair and the set keeps it once: 8 processors in package 0
  // with core ids 0 to 3, each seen twice, give 4 physical cores. The package id is needed because
  // core ids may repeat in a second package.
  std::set<std::pair<std::string, std::string>> physical;
  std::string packageId, coreId;
  std::size_t start = 0;
  // The bound includes the end of the text, so a final line break yields one more empty line,
  // which closes the last block.
  while (start <= text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    start = end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // A line without a colon ends a block. The ids are stored and then cleared so that they
      // cannot carry over into the next processor. A block without a core id adds nothing.
      if (!coreId.empty()) physical.emplace(packageId, coreId);
      packageId.clear();
      coreId.clear();
      if (end == text->size()) break;
      continue;
    }
    std::string key = Trimmed(line.substr(0, colon));
    std::string value = Trimmed(line.substr(colon + 1));
    if (key == "processor") ++logical;
    else if (key == "model name" && !cpu.name && !value.empty()) cpu.name = CleanedCpuName(value);
    else if (key == "physical id") packageId = value;
    else if (key == "core id") coreId = value;
    if (end == text->size()) break;
  }
  // Stores the last block when the text stops right after a key line. If that block was stored
  // already, the ids are empty and nothing happens.
  if (!coreId.empty()) physical.emplace(packageId, coreId);
  if (logical == 0) {
    HW_LOG(error, "", "read cores number: no processor entries");
    return std::nullopt;
  }
  // The core counts are 8-bit, so larger numbers stop at 127 instead of wrapping: 256 would
  // otherwise become 0.
  auto clamp8 = [](std::int64_t n) { return static_cast<std::int8_t>(std::min<std::int64_t>(n, 127)); };
  cpu.logicalCores = clamp8(logical);
  // Some processors report no core ids at all; each logical processor then counts as a core.
  cpu.physicalCores = clamp8(physical.empty() ? logical : static_cast<std::int64_t>(physical.size()));

  // Hybrid processors list their performance and efficiency cores as two PMUs.
  auto pList = ReadSysText(UnderRoot(root_, "sys/devices/cpu_core/cpus"));
  auto eList = ReadSysText(UnderRoot(root_, "sys/devices/cpu_atom/cpus"));
  auto pCpus = pList ? ParseCpuList(*pList) : std::nullopt;
  auto eCpus = eList ? ParseCpuList(*eList) : std::nullopt;
  // Without either list the core details stay unset. One list is enough; the other side then
  // counts 0.
  if (pCpus || eCpus) {
    // Keyed by CPU number, so the cores come out in ascending order and each once. A number in
    // both lists ends up as efficiency, since that list is applied second. With "0-3" and "4-5"
    // there are six entries, cpu0 to cpu5, with pCores 4 and eCores 2.
    std::map<int, coreType> types;
    if (pCpus) for (int id : *pCpus) types[id] = coreType::performance;
    if (eCpus) for (int id : *eCpus) types[id] = coreType::efficiency;
    std::vector<core_s> cores;
    for (const auto& [id, type] : types) cores.push_back(core_s{id, "cpu" + std::to_string(id), type});
    cpu.cores = std::move(cores);
    cpu.eCores = static_cast<std::int32_t>(eCpus ? eCpus->size() : 0);
    cpu.pCores = static_cast<std::int32_t>(pCpus ? pCpus->size() : 0);
  }
  return cpu;
}

std::optional<ram_s> SystemKit::readMemoryModules() const {
  // The module table (SMBIOS type 17) is readable by root only; a desktop user has none.
  return ram_s{};
}

// Goes through the PCI devices in the order ListFolder sorts them. With no graphics device, or no
// such folder, the result is an empty list rather than none.
std::optional<std::vector<gpu_s>> SystemKit::readGraphics() const {
  std::vector<gpu_s> adapters;
  auto devices = UnderRoot(root_, "sys/bus/pci/devices");
  for (const auto& slot : ListFolder(devices)) {
    auto pciClass = ReadSysText(devices / slot / "class");
    // PCI base class 03 is the display controllers; the file reads like "0x030000", so comparing
    // the beginning covers all their subclasses. Searching backwards from position 0 tests the
    // prefix alone.
    if (!pciClass || pciClass->rfind("0x03", 0) != 0) continue;
    gpu_s adapter;
    adapter.vendor = ReadSysText(devices / slot / "vendor");
    auto device = ReadSysText(devices / slot / "device");
    // The name is built from the raw ids, such as "0x1234:0x5678", and needs both. With one
    // missing, the adapter is still listed, without a name set here.
    if (adapter.vendor && device) adapter.name = *adapter.vendor + ":" + *device;
    adapters.push_back(adapter);
  }
  return adapters;
}

// Finds the disk behind "/" in steps: the mount table gives the device number, /sys/dev/block
// turns it into a kernel name, and /sys/block leads from a partition to its disk. A root that is
// not on a block device, such as an overlay, ends with none.
std::optional<disk_s> SystemKit::readDisk() const {
  auto mounts = ReadSysFile(UnderRoot(root_, "proc/self/mountinfo"));
  std::string device;
  if (mounts) {
    std::size_t start = 0;
    while (start < mounts->size()) {
      auto end = mounts->find('\n', start);
      if (end == std::string::npos) end = mounts->size();
      auto fields = SplitWhitespace(std::string_view(mounts->data() + start, end - start));
      start = end + 1;
      // In mountinfo the third field is the device number, such as "259:2", and the fifth the
      // mount point. The search goes on after a match because a later mount on "/" covers the
      // earlier one, so the last one counts.
      if (fields.size() >= 5 && fields[4] == "/") device = fields[2];
    }
  }
  std::optional<std::string> name;
  // The number becomes part of a path, so anything that could lead to another folder is refused.
  if (!device.empty() && device.find('/') == std::string::npos && device.find("..") == std::string::npos) {
    if (auto uevent = ReadSysFile(UnderRoot(root_, "sys/dev/block/" + device + "/uevent"))) {
      auto values = keyValueLines(*uevent);
      // DEVNAME may contain a slash for devices in subfolders of /dev; such a name is not
      // accepted, as it is used below as a single folder name.
      if (auto it = values.find("DEVNAME"); it != values.end() && !it->second.empty() &&
                                            it->second.find('/') == std::string::npos) {
        name = it->second;
      }
    }
  }
  if (!name) {
    HW_LOG(error, "", "empty disk after fetching list");
    return std::nullopt;
  }
  // A partition's disk is the block device that holds it as a sub-folder.
  auto blocks = UnderRoot(root_, "sys/block");
  // Stays the name itself when that is already a whole disk, or when no disk folder holds it.
  std::string disk = *name;
  std::error_code error;
  if (!std::filesystem::is_directory(blocks / disk, error)) {
    for (const auto& candidate : ListFolder(blocks)) {
      // For "nvme0n1p2" the folder nvme0n1/nvme0n1p2 exists, so the disk is "nvme0n1".
      if (std::filesystem::is_directory(blocks / candidate / *name, error)) disk = candidate;
    }
  }
  // A system running from a removable drive reports no disk. A missing or unreadable flag counts
  // as fixed.
  if (ReadSysInteger(blocks / disk / "removable").value_or(0) == 1) return std::nullopt;
  disk_s result;
  result.name = disk;
  result.model = ReadSysText(blocks / disk / "device/model").value_or("");
  auto sectors = ReadSysInteger(blocks / disk / "size").value_or(0);
  // sysfs counts in units of 512 bytes whatever the disk's own sector size: 1000215216 units are
  // 512110190592 bytes. A missing, negative or too large count gives 0, which keeps the
  // multiplication from overflowing.
  result.size = sectors > 0 && sectors < (INT64_MAX / 512) ? sectors * 512 : 0;
  return result;
}

}  // namespace zidi
