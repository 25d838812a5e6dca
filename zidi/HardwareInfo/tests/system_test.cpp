/*
 * Runs the system description code against temporary file trees and compares what it reports with
 * expected values. A TempTree starts empty or from a named fixture, a test may then overwrite
 * single files, and SystemKit is built on the tree's root only after that, so that it sees the
 * changed files. The helpers for platform detection, processor names, Mac models and CPU lists are
 * called directly, without a tree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zidi/HardwareInfo/Kit/SysFiles.h"
#include "zidi/HardwareInfo/Kit/SystemKit.h"
#include "zidi/HardwareInfo/tests/hardware_fixtures.h"

namespace zidi {
namespace {

// Words after a known family do not spoil the match ("Apple M1 Pro Max" still gives m1Pro), while
// an unlisted generation gives no platform instead of the nearest one.
TEST(DetectPlatformTest, ReadsTheFamilyFromTheCpuName) {
  struct Case {
    std::optional<std::string> name;
    std::optional<Platform> platform;
  } cases[] = {
      {"Apple M1 Pro", Platform::m1Pro},   {"Apple M1", Platform::m1},
      {"Apple M2 Ultra", Platform::m2Ultra}, {"Apple M3 Max", Platform::m3Max},
      {"Intel Core i7-8700 3.20GHz", Platform::intel}, {"Apple M1 Pro Max", Platform::m1Pro},
      {"Apple M4", std::nullopt},           {"AMD Ryzen 7 5800X 8-Core Processor", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    cpu_s cpu;
    cpu.name = c.name;
    EXPECT_EQ(detectPlatform(cpu), c.platform) << c.name.value_or("(none)");
  }
  // No processor record at all is a separate case from a record without a name, and both give no
  // platform.
  EXPECT_EQ(detectPlatform(std::nullopt), std::nullopt);
}

// The (R) and (TM) marks, the word "CPU" and the "@" go, and the gaps they leave close up to one
// space. condensedWhitespace also trims both ends and treats tabs and newlines as blanks.
TEST(CpuNameTest, CleansTheBrandText) {
  EXPECT_EQ(CleanedCpuName("Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz"), "Intel Core i9-9880H 2.30GHz");
  EXPECT_EQ(CleanedCpuName("Apple M2 Pro"), "Apple M2 Pro");
  EXPECT_EQ(condensedWhitespace("  a \t b\n\nc  "), "a b c");
}

TEST(SystemKitTest, DescribesALinuxDesktop) {
  testing::TempTree tree("linux_desktop");
  SystemKit kit(tree.root());
  const auto& device = kit.device();
  EXPECT_EQ(device.model.id, "OptiPlex 7070");
  EXPECT_EQ(device.model.name, "Dell Inc. OptiPlex 7070");
  EXPECT_EQ(device.model.type, deviceType::unknown);
  EXPECT_FALSE(device.serialNumber);
  // The ASSERT checks on optionals end the test before an empty one would be dereferenced in the
  // lines that follow.
  ASSERT_TRUE(device.bootDate);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(device.bootDate->time_since_epoch()).count(), 1765958400);
  ASSERT_TRUE(device.os);
  EXPECT_EQ(device.os->name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(device.os->version.major, 12);
  EXPECT_EQ(device.os->build, "Unknown");
  ASSERT_TRUE(device.info.cpu);
  EXPECT_EQ(device.info.cpu->name, "Intel Core i7-8700 3.20GHz");
  // The counts expected are the fixture's two cores with four threads, so they cannot be derived
  // from the processor's name.
  EXPECT_EQ(device.info.cpu->physicalCores, 2);
  EXPECT_EQ(device.info.cpu->logicalCores, 4);
  // Without lists of core kinds there is no per-core list; the hybrid test below adds those files
  // and gets one.
  EXPECT_FALSE(device.info.cpu->cores);
  EXPECT_EQ(device.platform, Platform::intel);
  ASSERT_TRUE(device.info.gpu);
  ASSERT_EQ(device.info.gpu->size(), 2u);
  // The vendor is expected as hexadecimal text, not as a maker's name.
  EXPECT_EQ((*device.info.gpu)[1].vendor, "0x1002");
  ASSERT_TRUE(device.info.disk);
  EXPECT_EQ(device.info.disk->name, "nvme0n1");
  EXPECT_EQ(device.info.disk->model, "Samsung SSD 970 EVO Plus 500GB");
  // Linux gives block device sizes in units of 512 bytes: 1000215216 * 512 = 512110190592 bytes.
  // The LL suffix keeps the product from overflowing an int.
  EXPECT_EQ(device.info.disk->size, 1000215216LL * 512);
}

// A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds, so 9223372036 still
// fits and 9223372037 does not. Zero is a valid boot time and must not be taken for a missing one.
TEST(SystemKitTest, BootTimesTheClockCannotHoldAreRefused) {
  struct Case {
    const char* btime;
    std::optional<long long> seconds;
  };
  const Case cases[] = {
      {"1765958400", 1765958400LL},
      {"0", 0LL},
      {"9223372036", 9223372036LL},  // the last second the clock holds (year 2262)
      {"9223372037", std::nullopt},
      {"176595840100", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.btime);
    testing::LogCapture log;
    testing::TempTree tree("linux_desktop");
    tree.write("proc/stat", std::string("cpu  1 2 3 4 5 6 7 0 0 0\nbtime ") + c.btime + "\n");
    SystemKit kit(tree.root());
    const auto boot = kit.device().bootDate;
    // A mismatch here ends the whole test, so the cases after it are not run; SCOPED_TRACE names
    // the btime that failed.
    ASSERT_EQ(boot.has_value(), c.seconds.has_value());
    if (boot) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(boot->time_since_epoch()).count(), *c.seconds);
    }
  }
}

TEST(SystemKitTest, AKnownMacIdentifierGivesItsModel) {
  testing::TempTree tree("macbook_applesmc");
  SystemKit kit(tree.root());
  EXPECT_EQ(kit.device().model.id, "MacBookPro11,1");
  EXPECT_EQ(kit.device().model.name, "MacBook Pro 13\"");
  EXPECT_EQ(kit.device().model.year, 2014);
  EXPECT_EQ(kit.device().model.type, deviceType::macbookPro);
}

// Every Mac model the table knows, checked against a list kept apart from the code
// (identifier, name, year, kind; one model a line, the fields separated by tabs).
TEST(SystemKitTest, EveryKnownMacIdentifierGivesItsModel) {
  // HW_DATA has to come from the build as the directory that holds the list.
  std::ifstream file(std::string(HW_DATA) + "/mac_models.tsv");
  ASSERT_TRUE(file);
  std::set<std::string> identifiers;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    // Cuts the line at each tab; the last field runs to the end of the line. A trailing tab adds
    // an empty field, so such a line fails the count of four below.
    for (std::size_t start = 0;;) {
      auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Must stop the test here, because the fields are read by index from now on.
    ASSERT_EQ(fields.size(), 4u) << line;
    const auto& identifier = fields[0];
    SCOPED_TRACE(identifier);
    EXPECT_TRUE(identifiers.insert(identifier).second) << "listed twice";
    auto model = LookUpMacModel(identifier);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->id, identifier);
    EXPECT_EQ(model->name, fields[1]);
    EXPECT_EQ(model->year, std::stoll(fields[2]));
    EXPECT_EQ(RawValue(model->type), fields[3]);
  }
  // Pins the length of the list, since the loop alone would also pass on an empty file. Adding a
  // model means changing this number too.
  EXPECT_EQ(identifiers.size(), 87u);
  // Near misses, such as another letter case or a trailing blank, must find nothing: identifiers
  // match exactly.
  for (const char* unknown : {"Mac14,4", "Mac15,12", "MacBookPro19,1", "macmini9,1", "Macmini9,1 ", ""}) {
    EXPECT_FALSE(LookUpMacModel(unknown)) << unknown;
  }
}

TEST(SystemKitTest, NothingReadableLeavesTheDefaults) {
  // The capture has to exist before the kit, whose messages are checked at the end.
  testing::LogCapture log;
  testing::TempTree tree;
  SystemKit kit(tree.root());
  EXPECT_EQ(kit.device().model.name, "Unknown");
  EXPECT_EQ(kit.device().model.id, "");
  EXPECT_FALSE(kit.device().info.cpu);
  EXPECT_FALSE(kit.device().platform);
  EXPECT_FALSE(kit.device().info.disk);
  // The system record is expected even with nothing to read, with a placeholder name, whereas the
  // processor and disk are simply absent.
  EXPECT_EQ(kit.device().os->name, "Unknown");
  EXPECT_TRUE(log.contains("empty disk after fetching list"));
  EXPECT_TRUE(log.contains("error get boot time: No such file or directory"));
}

TEST(SystemKitTest, RemovableBootMediumGivesNoDisk) {
  testing::TempTree tree("linux_desktop");
  // Only this flag differs from the desktop test, where the same tree reports nvme0n1, so the flag
  // alone makes the disk disappear.
  tree.write("sys/block/nvme0n1/removable", "1\n");
  SystemKit kit(tree.root());
  EXPECT_FALSE(kit.device().info.disk);
}

TEST(SystemKitTest, HybridProcessorsListTheirCoreKinds) {
  testing::TempTree tree("linux_desktop");
  // Ranges include both ends: "0-1" gives two performance cores and "2-3" two efficiency cores, so
  // entry 3 is cpu3 of the second kind.
  tree.write("sys/devices/cpu_core/cpus", "0-1\n");
  tree.write("sys/devices/cpu_atom/cpus", "2-3\n");
  SystemKit kit(tree.root());
  const auto& cpu = *kit.device().info.cpu;
  EXPECT_EQ(cpu.pCores, 2);
  EXPECT_EQ(cpu.eCores, 2);
  ASSERT_TRUE(cpu.cores);
  ASSERT_EQ(cpu.cores->size(), 4u);
  EXPECT_EQ((*cpu.cores)[0].type, coreType::performance);
  EXPECT_EQ((*cpu.cores)[3].type, coreType::efficiency);
  EXPECT_EQ((*cpu.cores)[3].id, 3);
  EXPECT_EQ((*cpu.cores)[3].name, "cpu3");
}

// A refused list gives no result at all, not the part read so far. That covers reversed ranges,
// text, huge ranges, and ranges that are acceptable in size but repeated.
TEST(SystemKitTest, HostileCpuListsAreRefused) {
  EXPECT_FALSE(ParseCpuList("0-999999"));
  EXPECT_FALSE(ParseCpuList("3-1"));
  EXPECT_FALSE(ParseCpuList("a"));
  EXPECT_FALSE(ParseCpuList("0-4095,0-4095"));
  EXPECT_EQ(ParseCpuList("0-2,5"), (std::vector<int>{0, 1, 2, 5}));
}

}  // namespace
}  // namespace zidi
