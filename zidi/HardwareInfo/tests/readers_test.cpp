/*
 * Checks the readers of processor load, temperature, memory and GPU figures, and the text parsers
 * beneath them, against files written under a temporary root. A test writes the files, builds a
 * reader with or without a callback, calls sample() itself and compares the kept value, the
 * delivered values and the log. SMC keys and NVIDIA's library can be replaced by fakes handed over
 * in the reader's environment. The fake library's state is static, so the fixture resets it before
 * each test, and tests with several stages reset it in between.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "zidi/HardwareInfo/Kit/SMC.h"
#include "zidi/HardwareInfo/Kit/SysFiles.h"
#include "zidi/HardwareInfo/Kit/SystemKit.h"
#include "zidi/HardwareInfo/Modules/CPU.h"
#include "zidi/HardwareInfo/Modules/GPU.h"
#include "zidi/HardwareInfo/Modules/RAM.h"
#include "qyx/unique_fd.h"
#include "zidi/HardwareInfo/tests/hardware_fixtures.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fifo.h"

namespace zidi {
namespace {

// NVIDIA's library as a table of fakes: each call is recorded, and the GPUs it knows are the PCI
// bus ids in `busy` with their utilisation.
struct FakeNvml {
  // Static, because the functions that fill the table have no object in which to keep state.
  static inline std::vector<std::string> calls;
  static inline std::map<std::string, unsigned> busy;
  // What init() answers: 0 is success, and a test sets another code to make the start fail.
  static inline int initResult = 0;
  // Counts how often the library was looked for, whether it was found (load) or not (absent).
  static inline int loads = 0;

  static void reset() {
    calls.clear();
    busy.clear();
    initResult = 0;
    loads = 0;
  }
  static int init() {
    calls.push_back("init");
    return initResult;
  }
  static int shutdown() {
    calls.push_back("shutdown");
    return 0;
  }
  static int deviceByPciBusId(const char* busId, NvmlDevice** device) {
    calls.push_back(std::string("device ") + busId);
    auto gpu = busy.find(busId);
    if (gpu == busy.end()) return 6;  // NVML_ERROR_NOT_FOUND
    *device = reinterpret_cast<NvmlDevice*>(&gpu->second);
    return 0;
  }
  // The handle is really the address of the GPU's number in `busy`, so casting it back gives the
  // percentage. An entry must therefore stay in the map while its handle is in use.
  static int utilizationRates(NvmlDevice* device, NvmlFunctions::Utilization* rates) {
    calls.push_back("utilization");
    rates->gpu = *reinterpret_cast<unsigned*>(device);
    rates->memory = 0;
    return 0;
  }
  static const char* errorString(int result) {
    switch (result) {
      case 6: return "Not Found";
      case 9: return "Driver Not Loaded";
      default: return "Unknown Error";
    }
  }
  static std::optional<NvmlFunctions> load() {
    ++loads;
    return NvmlFunctions{init, shutdown, deviceByPciBusId, utilizationRates, errorString};
  }
  // Behaves like a machine without the library: the search is counted, but there is no table to
  // call.
  static std::optional<NvmlFunctions> absent() {
    ++loads;
    return std::nullopt;
  }
};

struct ReadersTest : ::testing::Test {
  qyx::testing::FakeClock clock{qyx::testing::FakeClock::Mode::kStep};
  MemoryDefaults defaults;
  Store store{defaults};
  testing::LogCapture log;
  void SetUp() override { FakeNvml::reset(); }
  // By default a reader gets no SMC, no SystemKit and no NVML. Clock, store, SMC and SystemKit are
  // passed by address, so they must outlive the reader built from this.
  ReaderEnvironment envFor(const testing::TempTree& tree, SMC* smc = nullptr, const SystemKit* system = nullptr,
                           NvmlClient::Loader nvml = FakeNvml::absent) {
    return ReaderEnvironment{tree.root(), &clock, &store, smc, system, nvml};
  }
};

constexpr const char* kFourCpus =
    "cpu0 0 0 0 0\ncpu1 0 0 0 0\ncpu2 0 0 0 0\ncpu3 0 0 0 0\n";

TEST_F(ReadersTest, CpuLoadFollowsTheTickDeltas) {
  testing::TempTree tree("linux_desktop");
  std::vector<double> posted;
  CPULoadReader reader(ModuleType::CPU, false, false,
                       [&](const std::optional<CPU_Load>& load) { posted.push_back(load->totalUsage); },
                       envFor(tree));
  tree.write("proc/stat", "cpu  400 0 200 3400 0 0 0 0 0 0\n");
  reader.sample();
  tree.write("proc/stat", "cpu  1000 0 400 4600 0 0 0 0 0 0\n");
  reader.sample();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_DOUBLE_EQ(posted[0], 0.15);  // (400 + 200) / 4000 since boot
  EXPECT_DOUBLE_EQ(posted[1], 0.4);   // (600 + 200) / 2000
  // Between the samples system rose by 200, user by 600 and idle by 1200, 2000 ticks in all: 0.1,
  // 0.3 and 0.6.
  EXPECT_DOUBLE_EQ(reader.value()->systemLoad, 0.1);
  EXPECT_DOUBLE_EQ(reader.value()->userLoad, 0.3);
  EXPECT_DOUBLE_EQ(reader.value()->idleLoad, 0.6);

  // Identical counters: the loads keep their values.
  reader.sample();
  EXPECT_DOUBLE_EQ(reader.value()->totalUsage, 0.4);
  // Counters that went backwards count as no ticks and stop nothing.
  tree.write("proc/stat", "cpu  10 0 10 10 0 0 0 0 0 0\n");
  reader.sample();
  EXPECT_DOUBLE_EQ(reader.value()->totalUsage, 0.4);
}

TEST_F(ReadersTest, InterruptsCountAsSystemAndIoWaitAsIdle) {
  testing::TempTree tree("linux_desktop");
  CPULoadReader reader(ModuleType::CPU, false, false, nullptr, envFor(tree));
  // user nice system idle iowait irq softirq steal
  tree.write("proc/stat", "cpu  100 100 100 400 100 50 50 100\n");
  reader.sample();
  // The eight columns add up to 1000. User 0.1, system 0.3 and idle (400 + 100) / 1000 = 0.5 leave
  // a tenth of the ticks outside all three, so the total of 0.4 is user plus system and not one
  // less idle.
  EXPECT_DOUBLE_EQ(reader.value()->userLoad, 0.1);
  EXPECT_DOUBLE_EQ(reader.value()->systemLoad, 0.3);
  EXPECT_DOUBLE_EQ(reader.value()->idleLoad, 0.5);
  EXPECT_DOUBLE_EQ(reader.value()->totalUsage, 0.4);
}

TEST_F(ReadersTest, PerCoreLoadsPairTheThreadsOfOneCore) {
  testing::TempTree tree("linux_desktop");  // four threads on two cores (0+2, 1+3)
  CPULoadReader reader(ModuleType::CPU, false, false, nullptr, envFor(tree));
  EXPECT_TRUE(reader.hasHyperthreadingCores());
  reader.sample();
  // Each thread stands at (100 + 50) / 1000 since boot, so both pairs have the mean 0.15.
  EXPECT_EQ(reader.value()->usagePerCore, (std::vector<double>{0.15, 0.15}));
  tree.write("proc/stat",
             "cpu  0 0 0 0\ncpu0 200 0 100 1700\ncpu1 100 0 50 850\ncpu2 300 0 100 1600\ncpu3 100 0 50 850\n");
  reader.sample();
  // cpu0 (100 + 50) / 1000 = 0.15 and cpu2 (200 + 50) / 1000 = 0.25 share core 0; cpu1 and cpu3
  // did not move and are left out, so core 1 has no entry.
  ASSERT_EQ(reader.value()->usagePerCore.size(), 1u);
  // The mean of the two threads: (0.15 + 0.25) / 2.
  EXPECT_DOUBLE_EQ(reader.value()->usagePerCore[0], 0.2);

  // The setting is changed under a living reader and holds from its next sample: one entry for
  // each thread instead of each core. The counters below move all four processors, since one that
  // stood still would be left out.
  store.setBool("CPU_hyperhreading", true);
  tree.write("proc/stat",
             "cpu  0 0 0 0\ncpu0 300 0 200 2500\ncpu1 200 0 100 1700\ncpu2 400 0 200 2400\ncpu3 200 0 100 1700\n");
  reader.sample();
  EXPECT_EQ(reader.value()->usagePerCore.size(), 4u);
}

TEST_F(ReadersTest, UnreadableProcStatDeliversNothing) {
  testing::TempTree tree("linux_desktop");
  int calls = 0;
  CPULoadReader reader(ModuleType::CPU, false, false, [&](const std::optional<CPU_Load>&) { ++calls; }, envFor(tree));
  // Removed after the reader is built, so the failure falls in sample(). The callback is then not
  // called at all, not even with an empty value.
  tree.remove("proc/stat");
  reader.sample();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(reader.value());
  // The logged path is the one below the root, without the temporary folder in front.
  EXPECT_TRUE(log.contains("read /proc/stat: No such file or directory"));
}

// Every file under the root is read through one reader: a FIFO (or any file that is not a
// regular file) in a file's place is refused at once instead of holding the reader's thread.
TEST_F(ReadersTest, FifoUnderTheRootIsRefusedWithoutWaiting) {
  testing::TempTree tree("linux_desktop");
  for (const char* relative : {"proc/stat", "proc/meminfo", "proc/cpuinfo", "sys/class/drm/card0/device/gpu_busy_percent"}) {
    SCOPED_TRACE(relative);
    // The regular file has to make way before a FIFO can be created under its name.
    tree.remove(relative);
    qyx::testing::Fifo fifo((tree.root() / relative).string());
    ASSERT_TRUE(fifo.ok());
    std::optional<qyx::Result<std::string>> read;
    // Opening a FIFO for reading normally waits until a writer appears, so a plain open would hang
    // here. The helper turns such a wait into a failed expectation.
    EXPECT_TRUE(qyx::testing::ReturnsWithin(fifo, [&] { read = ReadSysFile(tree.root() / relative); }));
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->ok());
    EXPECT_EQ(read->error(), "not a regular file");
  }
  tree.remove("proc/stat");
  qyx::testing::Fifo stat((tree.root() / "proc/stat").string());
  CPULoadReader reader(ModuleType::CPU, false, false, nullptr, envFor(tree));
  // The same refusal seen through a whole reader: sample() returns, keeps no value and logs the
  // reason.
  EXPECT_TRUE(qyx::testing::ReturnsWithin(stat, [&] { reader.sample(); }));
  EXPECT_FALSE(reader.value());
  EXPECT_TRUE(log.contains("read /proc/stat: not a regular file"));
}

TEST(ProcStatTest, HostileTextsParseWithoutHarm) {
  EXPECT_FALSE(ParseProcStat(""));
  // Two counters are too few; four are enough, as the long text further down shows.
  EXPECT_FALSE(ParseProcStat("cpu 1 2"));
  EXPECT_FALSE(ParseProcStat("cpu -1 2 3 4"));
  // This number does not fit in 64 bits. It makes the line invalid instead of being cut to some
  // other value.
  EXPECT_FALSE(ParseProcStat("cpu 99999999999999999999999 2 3 4"));
  // The text breaks off inside the cpu0 line. That line is dropped, while the complete total line
  // before it still counts.
  auto truncated = ParseProcStat("cpu  1 2 3 4 5\ncpu0 1 2");
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(truncated->perCpu.empty());
  std::string huge = "cpu  1 2 3 4\n";
  // Names cpu0 to cpu99999. Numbers 0 to 65535 are kept, which makes 65536 entries and puts a
  // bound on what a hostile text can make the parser store.
  for (int i = 0; i < 100000; ++i) huge += "cpu" + std::to_string(i) + " 1 2 3 4\n";
  auto many = ParseProcStat(huge);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->perCpu.size(), 65536u) << "processor numbers stop at 65535";
}

TEST_F(ReadersTest, EfficiencyAndPerformanceMeansFollowTheCoreList) {
  testing::TempTree tree("linux_desktop");
  // Only a performance list is written, so the efficiency group has no members and must give no
  // mean rather than 0.
  tree.write("sys/devices/cpu_core/cpus", "0-1\n");
  tree.remove("sys/devices/system/cpu");
  tree.write("proc/stat", std::string("cpu  0 0 0 0\n") + "cpu0 10 0 0 90\ncpu1 30 0 0 70\ncpu2 0 0 0 0\n");
  SystemKit system(tree.root());
  CPULoadReader reader(ModuleType::CPU, false, false, nullptr, envFor(tree, nullptr, &system));
  reader.sample();
  // cpu0 is busy for 10 of 100 ticks and cpu1 for 30 of 100: (0.1 + 0.3) / 2 = 0.2. cpu2 is not in
  // the list and has no ticks.
  EXPECT_DOUBLE_EQ(*reader.value()->usagePCores, 0.2);
  EXPECT_FALSE(reader.value()->usageECores) << "no efficiency cores: no mean";
}

// A hybrid processor: eight performance cores of two threads each (cpu0-15, the two threads of
// a core adjacent) and four efficiency cores (cpu16-19). The core list names logical processors,
// so each group's mean is taken over its processors, whatever the pairing of the per-core list.
TEST_F(ReadersTest, HybridMeansAreTakenOverTheLogicalProcessorsOfEachKind) {
  testing::TempTree tree;
  std::string stat = "cpu  0 0 0 0\n", cpuinfo;
  for (int cpu = 0; cpu < 20; ++cpu) {
    const bool performance = cpu < 16;
    // cpu0 and cpu1 give core 0, cpu14 and cpu15 core 7. The single-threaded cpu16 to cpu19 go on
    // with cores 8 to 11.
    const int core = performance ? cpu / 2 : 8 + (cpu - 16);
    // Performance processors are half busy and efficiency processors nine tenths, so a processor
    // counted in the wrong group shifts a mean.
    stat += "cpu" + std::to_string(cpu) + (performance ? " 50 0 0 50\n" : " 90 0 0 10\n");
    const std::string topology = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    tree.write(topology + "physical_package_id", "0\n");
    tree.write(topology + "core_id", std::to_string(core) + "\n");
    cpuinfo += "processor\t: " + std::to_string(cpu) + "\nmodel name\t: 12th Gen Intel(R) Core(TM) i7-12800H\n" +
               "physical id\t: 0\ncore id\t\t: " + std::to_string(core) + "\n\n";
  }
  tree.write("proc/stat", stat);
  tree.write("proc/cpuinfo", cpuinfo);
  tree.write("sys/devices/cpu_core/cpus", "0-15\n");
  tree.write("sys/devices/cpu_atom/cpus", "16-19\n");
  SystemKit system(tree.root());
  // The setting changes the length of the per-core list, but must leave the two group means alone.
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "per thread" : "per core");
    store.setBool("CPU_hyperhreading", threads);
    CPULoadReader reader(ModuleType::CPU, false, false, nullptr, envFor(tree, nullptr, &system));
    ASSERT_TRUE(reader.hasHyperthreadingCores());
    reader.sample();
    ASSERT_TRUE(reader.value());
    // Eight paired cores or sixteen threads at 0.5, then four entries at 0.9, because a core with
    // one thread has one entry under either setting.
    std::vector<double> perCore(threads ? 16 : 8, 0.5);
    perCore.insert(perCore.end(), 4, 0.9);
    EXPECT_EQ(reader.value()->usagePerCore, perCore);
    ASSERT_TRUE(reader.value()->usageECores);
    ASSERT_TRUE(reader.value()->usagePCores);
    EXPECT_DOUBLE_EQ(*reader.value()->usageECores, 0.9);
    // If 0-15 were taken as positions in the paired list of twelve, the four efficiency entries
    // would be included: (8 * 0.5 + 4 * 0.9) / 12, about 0.63 instead of 0.5.
    EXPECT_DOUBLE_EQ(*reader.value()->usagePCores, 0.5);
  }
}

// The first-choice keys count only below 110; the key list's mean has no upper limit.
TEST_F(ReadersTest, FirstChoiceTemperatureCountsOnlyBelow110) {
  // In "sp78" the first byte holds whole degrees and the second 256ths: {0x6D, 0xFF} is 109 +
  // 255/256 = 109.99609375, the largest reading below 110. In the last case the list keys give
  // (115 + 125) / 2 = 120, which stands although it is above 110.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> keys;  // "sp78" readings
    std::optional<double> temperature;
  } cases[] = {
      {"exactly 110 is passed over", {{"TC0D", {110, 0}}, {"TC0E", {45, 0}}}, 45.0},
      {"just below 110 is taken", {{"TC0D", {0x6D, 0xFF}}, {"TC0E", {45, 0}}}, 109.99609375},
      {"a later first-choice key at 110 is passed over too", {{"TC0D", {120, 0}}, {"TC0H", {110, 0}}}, std::nullopt},
      {"every first choice at 110 leaves the list keys",
       {{"TC0D", {110, 0}}, {"TC0E", {110, 0}}, {"TC0F", {110, 0}}, {"TC0P", {110, 0}}, {"TC0H", {110, 0}},
        {"Tp09", {115, 0}}, {"Tp0T", {125, 0}}},
       120.0},
  };
  testing::TempTree machine;
  // The processor's name decides which list keys the reader tries, so the machine must be one that
  // has Tp09 and Tp0T in its list.
  machine.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Apple M1\n\n");
  SystemKit system(machine.root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_unique<FakeSMCBackend>();
    for (const auto& [key, bytes] : c.keys) backend->set(key, "sp78", bytes);
    SMC smc(std::move(backend));
    // The reader's own root is empty, so no sensor file can supply a temperature when the keys
    // give none.
    testing::TempTree tree;
    CPUTemperatureReader reader(ModuleType::CPU, false, false, nullptr, envFor(tree, &smc, &system));
    ::testing::internal::CaptureStdout();
    // The capture around this call keeps what sampling prints out of the test's own output.
    reader.sample();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reader.value(), c.temperature);
  }
}

TEST_F(ReadersTest, TemperatureFromTheSmcTakesTheFirstKeyBelow110) {
  testing::TempTree tree("macbook_applesmc");  // TC0D reads 120, TC0E 45
  auto smc = SMC::openConnection(tree.root());
  std::vector<double> posted;
  CPUTemperatureReader reader(ModuleType::CPU, false, false,
                              [&](const std::optional<double>& value) { posted.push_back(*value); },
                              envFor(tree, smc.get()));
  reader.sample();
  // One value is delivered: the 120 of the first key is passed over and the search goes on to the
  // next key.
  EXPECT_EQ(posted, std::vector<double>{45.0});
}

TEST_F(ReadersTest, TemperatureFromTheListKeysIsTheirMean) {
  testing::TempTree tree;
  auto backend = std::make_unique<FakeSMCBackend>();
  backend->set("Tp09", "sp78", {40, 0});
  backend->set("Tp0T", "sp78", {50, 0});
  SMC smc(std::move(backend));
  testing::TempTree machine;
  machine.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Apple M1 Pro\n\n");
  SystemKit system(machine.root());
  CPUTemperatureReader reader(ModuleType::CPU, false, false, nullptr, envFor(tree, &smc, &system));
  // Ten keys belong to this processor, but only two of them answer in this test.
  EXPECT_EQ(reader.list().size(), 10u);
  ::testing::internal::CaptureStdout();
  reader.sample();
  ::testing::internal::GetCapturedStdout();
  // The mean is taken over the keys that answered: (40 + 50) / 2 = 45. Dividing by all ten would
  // give 9.
  EXPECT_EQ(reader.value(), 45.0);
}

TEST_F(ReadersTest, IntelWithoutAnsweringKeysHasNoTemperature) {
  testing::TempTree tree;
  SMC smc(std::make_unique<FakeSMCBackend>());
  int calls = 0;
  // No SystemKit is passed and the SMC knows no key, so neither the first-choice keys nor a list
  // can answer. The callback stays silent instead of receiving an empty value.
  CPUTemperatureReader reader(ModuleType::CPU, false, false, [&](const std::optional<double>&) { ++calls; },
                              envFor(tree, &smc));
  reader.sample();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(reader.value());
}

TEST_F(ReadersTest, WithoutAnSmcThePackageSensorGivesTheTemperature) {
  // Inputs are in thousandths of a degree. The label decides, not the order of the files: "Package
  // id 0" wins over "Core 0", and Tdie at 55.5 over Tctl at 65. A thermal zone serves when there
  // is no such sensor, and acpitz is not taken as a processor temperature even when it is alone.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<double> temperature;
  } cases[] = {
      {"coretemp package", {{"sys/class/hwmon/hwmon2/name", "coretemp\n"},
                            {"sys/class/hwmon/hwmon2/temp1_label", "Core 0\n"},
                            {"sys/class/hwmon/hwmon2/temp1_input", "48000\n"},
                            {"sys/class/hwmon/hwmon2/temp2_label", "Package id 0\n"},
                            {"sys/class/hwmon/hwmon2/temp2_input", "52000\n"}}, 52.0},
      {"k10temp prefers Tdie", {{"sys/class/hwmon/hwmon0/name", "k10temp\n"},
                                {"sys/class/hwmon/hwmon0/temp1_label", "Tctl\n"},
                                {"sys/class/hwmon/hwmon0/temp1_input", "65000\n"},
                                {"sys/class/hwmon/hwmon0/temp2_label", "Tdie\n"},
                                {"sys/class/hwmon/hwmon0/temp2_input", "55500\n"}}, 55.5},
      {"k10temp Tctl", {{"sys/class/hwmon/hwmon0/name", "k10temp\n"},
                        {"sys/class/hwmon/hwmon0/temp1_label", "Tctl\n"},
                        {"sys/class/hwmon/hwmon0/temp1_input", "65000\n"}}, 65.0},
      {"thermal zone", {{"sys/class/thermal/thermal_zone0/type", "acpitz\n"},
                        {"sys/class/thermal/thermal_zone0/temp", "27000\n"},
                        {"sys/class/thermal/thermal_zone1/type", "x86_pkg_temp\n"},
                        {"sys/class/thermal/thermal_zone1/temp", "61000\n"}}, 61.0},
      {"other sensors only", {{"sys/class/hwmon/hwmon0/name", "acpitz\n"},
                              {"sys/class/hwmon/hwmon0/temp1_input", "27000\n"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempTree tree;
    for (const auto& [path, text] : c.files) tree.write(path, text);
    // No case contains SMC files, which leaves the reader to the hwmon and thermal folders.
    auto smc = SMC::openConnection(tree.root());
    CPUTemperatureReader reader(ModuleType::CPU, false, false, nullptr, envFor(tree, smc.get()));
    reader.sample();
    EXPECT_EQ(reader.value(), c.temperature) << c.name;
  }
}

TEST_F(ReadersTest, MemoryUsageFromMemInfo) {
  testing::TempTree tree("linux_desktop");
  std::vector<double> posted;
  RAMUsageReader reader(ModuleType::RAM, false, false,
                        [&](const std::optional<RAM_Usage>& usage) { posted.push_back(usage->displayValue()); },
                        envFor(tree));
  // Known before the first sample. The file counts in kB of 1024 bytes, and the reader gives
  // bytes.
  EXPECT_EQ(reader.totalSize(), 16384000.0 * 1024);
  reader.sample();
  ASSERT_EQ(posted.size(), 1u);
  // (16384000 - 4096000) / 16384000 = 0.75.
  EXPECT_DOUBLE_EQ(posted[0], 0.75);
  const auto& usage = *reader.value();
  // Used is the total less the available memory, so memory the kernel can hand back on demand does
  // not count as used.
  EXPECT_DOUBLE_EQ(usage.used, (16384000.0 - 4096000.0) * 1024);
  EXPECT_DOUBLE_EQ(usage.used / usage.total, 0.75);
  EXPECT_DOUBLE_EQ(usage.active, 8000000.0 * 1024);
  EXPECT_DOUBLE_EQ(usage.wired, (140000.0 + 20000 + 30000 + 10000) * 1024);
  EXPECT_DOUBLE_EQ(usage.cache, (100000.0 + 2000000) * 1024);
  // Used and free swap add up to 2000000 kB in the fixture.
  EXPECT_DOUBLE_EQ(usage.swap.used, 500000.0 * 1024);
  EXPECT_DOUBLE_EQ(usage.swap.free, 1500000.0 * 1024);
  EXPECT_EQ(usage.rawPressureLevel, 2u);
}

TEST_F(ReadersTest, MemoryWithoutSwapOrPressureIsZero) {
  testing::TempTree tree;
  tree.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  RAMUsageReader reader(ModuleType::RAM, false, false, nullptr, envFor(tree));
  reader.sample();
  // Missing swap lines and a missing pressure file are normal on some machines. They give zeros,
  // and the sample still has a value.
  EXPECT_EQ(reader.value()->swap.total, 0);
  EXPECT_EQ(reader.value()->swap.used, 0);
  EXPECT_EQ(reader.value()->rawPressureLevel, 0u);
}

TEST_F(ReadersTest, MemoryWithoutTotalDeliversNothing) {
  testing::TempTree tree;
  // The share of used memory cannot be worked out without a total, so the sample is dropped and
  // logged instead of being delivered with a zero.
  tree.write("proc/meminfo", "MemAvailable: 250 kB\n");
  int calls = 0;
  RAMUsageReader reader(ModuleType::RAM, false, false, [&](const std::optional<RAM_Usage>&) { ++calls; }, envFor(tree));
  reader.sample();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.contains("read /proc/meminfo: no MemTotal"));
}

TEST(MemInfoTest, HostileTextsParseWithoutHarm) {
  EXPECT_TRUE(ParseMemInfo("").empty());
  // Each line fails in its own way: no name or value, no name, no value, a negative number, and
  // more words than a number with its unit. None leaves an entry behind.
  EXPECT_TRUE(ParseMemInfo(":\n: 5 kB\nMemTotal:\nMemFree: -5 kB\nX: 1 2 3\n").empty());
  auto values = ParseMemInfo("MemTotal: 5 kB\nHugePages_Total: 3\nMemFree: 9");
  // A value in kB is turned into bytes, 5 * 1024 = 5120. One without a unit stays as it is, and
  // the last line counts even without a line end.
  EXPECT_EQ(values["MemTotal"], 5120);
  EXPECT_EQ(values["HugePages_Total"], 3);
  EXPECT_EQ(values["MemFree"], 9);
  // The level comes from the avg10 figure: 55 gives 4 and 1.5 gives 1. Text that is not a number
  // gives 0, the same as having no pressure file.
  EXPECT_EQ(PressureLevelOf("some avg10=55.00 avg60=1\n"), 4u);
  EXPECT_EQ(PressureLevelOf("some avg10=abc\n"), 0u);
  EXPECT_EQ(PressureLevelOf("some avg10=1.5"), 1u);
}

TEST_F(ReadersTest, HugeMemInfoIsReadOnlyUpToTheCap) {
  testing::TempTree tree;
  std::string text = "MemTotal: 1000 kB\nMemAvailable: 500 kB\n";
  // Three MiB on one line push the second MemAvailable past the cap. If that line were read and
  // replaced the first, the usage would be 1.0 instead of 0.5.
  std::string filler(3 << 20, 'x');
  tree.write("proc/meminfo", text + filler + "\nMemAvailable: 0 kB\n");
  RAMUsageReader reader(ModuleType::RAM, false, false, nullptr, envFor(tree));
  reader.sample();
  ASSERT_TRUE(reader.value());
  EXPECT_DOUBLE_EQ(reader.value()->displayValue(), 0.5) << "what lies past the cap is not read";
  auto whole = ReadSysFile(tree.root() / "proc/meminfo");
  ASSERT_TRUE(whole);
  // A file that is too long is cut at the cap and still counts as a successful read, so callers
  // get its beginning and no error.
  EXPECT_EQ(whole->size(), kMaxSysFileBytes);
}

TEST_F(ReadersTest, GpusFromDrmAndPci) {
  testing::TempTree tree("linux_desktop");
  std::vector<GPUs> posted;
  GPUInfoReader reader(ModuleType::GPU, false, false, [&](const std::optional<GPUs>& gpus) { posted.push_back(*gpus); },
                       envFor(tree));
  // The devices are found when the reader is built, before anything is sampled.
  ASSERT_EQ(reader.devices().size(), 2u);
  EXPECT_EQ(reader.devices()[0].pci, "0000:00:02.0");
  EXPECT_EQ(reader.devices()[0].vendor, "Intel");
  EXPECT_EQ(reader.devices()[1].model, "AMD Radeon RX 6800");
  reader.sample();
  ASSERT_EQ(posted.size(), 1u);
  // Refers into `posted`, which grows at the second sample below and may move its elements then,
  // so `list` must not be used after that point.
  const auto& list = posted[0].list;
  ASSERT_EQ(list.size(), 2u);
  // The suspended integrated GPU sorts first.
  EXPECT_EQ(list[0].id, "Intel Graphics #1");
  EXPECT_EQ(list[0].type, "i");
  EXPECT_EQ(list[0].IOClass, "i915");
  EXPECT_EQ(list[0].model, "Graphics");
  EXPECT_FALSE(list[0].state);
  EXPECT_FALSE(list[0].utilization);
  // The number in the id is that of the DRM card, not the place in the list: the AMD GPU is card0
  // but comes second.
  EXPECT_EQ(list[1].id, "AMD Radeon RX 6800 #0");
  EXPECT_EQ(list[1].type, "d");
  EXPECT_EQ(list[1].vendor, "AMD");
  EXPECT_EQ(list[1].model, "Radeon RX 6800");
  EXPECT_TRUE(list[1].state);
  // The driver gives a percentage, 37, and the reader keeps a fraction.
  EXPECT_EQ(list[1].utilization, 0.37);
  EXPECT_EQ(list[1].temperature, 61.0);
  auto active = posted[0].activeByUtilization();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].id, "AMD Radeon RX 6800 #0");

  // A driver may report more than 100. The 150 is held at 1.0, as checked below.
  tree.write("sys/class/drm/card0/device/gpu_busy_percent", "150\n");
  tree.write("sys/class/drm/card1/device/power/runtime_status", "active\n");
  tree.write("sys/class/drm/card1/device/gpu_busy_percent", "20\n");
  reader.sample();
  const auto& again = reader.value()->list;
  ASSERT_EQ(again.size(), 2u) << "entries are kept, not added again";
  EXPECT_EQ(again[1].utilization, 1.0);
  EXPECT_EQ(reader.value()->activeByUtilization().size(), 2u);
  // The busiest GPU comes first: 1.0 before the Intel card's 0.2.
  EXPECT_EQ(reader.value()->activeByUtilization()[0].utilization, 1.0);
}

TEST_F(ReadersTest, AmdGpuWithoutTemperatureAsksTheSmc) {
  testing::TempTree tree("linux_desktop");
  tree.remove("sys/class/drm/card0/device/hwmon");
  auto backend = std::make_unique<FakeSMCBackend>();
  // 61 + 204/256 is about 61.8, of which the integer part, 61, is kept.
  backend->set("TGDD", "sp78", {61, 0xCC});
  SMC smc(std::move(backend));
  GPUInfoReader reader(ModuleType::GPU, false, false, nullptr, envFor(tree, &smc));
  reader.sample();
  EXPECT_EQ(reader.value()->list[1].temperature, 61.0);
}

// The SMC stands in for a GPU temperature that is absent or 0, and its reading counts unless it is
// exactly 128; the integer part is taken.
TEST_F(ReadersTest, GpuTemperatureFallsBackToTheSmcUnlessItReads128) {
  // Copies the four bytes of the float as they lie in memory, which is the form the fake SMC
  // serves for the type "flt ".
  auto floatBytes = [](float value) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
  };
  // The last column follows from two steps. A sensor value other than 0 stands as it is; otherwise
  // the SMC is asked, and a reading of exactly 128 leaves things as they were, either no value or
  // the sensor's 0. Truncation comes after that check, so 128.5 passes and ends up as 128.
  struct Case {
    const char* name;
    std::optional<std::string> sensor;  // the card's temp1_input, millidegrees; none: no sensor
    std::optional<float> smc;           // "TGDD" for the AMD card, "TCGC" for the Intel card
    std::optional<double> temperature;
  } cases[] = {
      {"no sensor: the SMC's integer part", std::nullopt, 61.8f, 61.0},
      {"a sensor reading 0: the SMC", "0", 61.8f, 61.0},
      {"a sensor reading: the SMC is not asked", "55000", 61.8f, 55.0},
      {"no sensor, the SMC at exactly 128: none", std::nullopt, 128.0f, std::nullopt},
      {"a sensor at 0, the SMC at exactly 128: 0 stays", "0", 128.0f, 0.0},
      {"128.5 is not exactly 128", std::nullopt, 128.5f, 128.0},
      {"127.9", std::nullopt, 127.9f, 127.0},
      {"no sensor and no SMC key: none", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree tree("linux_desktop");
    // Removes the fixture's own sensor, so that only what the case writes can answer.
    tree.remove("sys/class/drm/card0/device/hwmon");
    // This card is suspended in the fixture, and a suspended GPU gets no temperature, so it has to
    // be woken for the comparison.
    tree.write("sys/class/drm/card1/device/power/runtime_status", "active\n");
    if (c.sensor) {
      tree.write("sys/class/drm/card0/device/hwmon/hwmon5/temp1_input", *c.sensor + "\n");
      tree.write("sys/class/drm/card1/device/hwmon/hwmon6/temp1_input", *c.sensor + "\n");
    }
    auto backend = std::make_unique<FakeSMCBackend>();
    // Both cards get the same reading under their own keys, and the loop at the end expects the
    // same result for both drivers.
    if (c.smc) {
      backend->set("TGDD", "flt ", floatBytes(*c.smc));
      backend->set("TCGC", "flt ", floatBytes(*c.smc));
    }
    SMC smc(std::move(backend));
    GPUInfoReader reader(ModuleType::GPU, false, false, nullptr, envFor(tree, &smc));
    ::testing::internal::CaptureStdout();
    reader.sample();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reader.value());
    for (const char* driver : {"amdgpu", "i915"}) {
      auto gpu = std::find_if(reader.value()->list.begin(), reader.value()->list.end(),
                              [&](const GPU_Info& info) { return info.IOClass == driver; });
      ASSERT_NE(gpu, reader.value()->list.end()) << driver;
      EXPECT_EQ(gpu->temperature, c.temperature) << driver;
    }
  }
}

// Reading a statistic of a GPU that runtime power management has suspended wakes it: of such a
// card only its identity (uevent) and its power state are read.
TEST_F(ReadersTest, ASuspendedGpuIsNotRead) {
  testing::TempTree tree("linux_desktop");
  tree.write("sys/class/drm/card0/device/power/runtime_status", "suspended\n");
  GPUInfoReader reader(ModuleType::GPU, false, false, nullptr, envFor(tree));
  // Non-blocking, so that the read loop below ends when no events are left instead of waiting for
  // more. The watches are set after the reader is built and therefore record only what sample()
  // opens.
  qyx::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  const auto device = tree.root() / "sys/class/drm/card0/device";
  // A watch covers one folder and not those below it, so each level with statistics needs its own.
  // The power folder has none, which is why reading runtime_status does not show up in the result.
  for (const auto& folder : {device, device / "hwmon", device / "hwmon/hwmon5"}) {
    ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_OPEN), 0) << folder;
  }
  reader.sample();
  std::set<std::string> opened;
  // The buffer is read through inotify_event pointers and must be aligned for them.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // An event without a name concerns the watched folder itself. It is noted as ".", so merely
      // listing a sensor folder would fail the comparison too.
      opened.insert(event->len > 0 ? std::string(event->name) : std::string("."));
      // Events vary in length: a fixed head followed by `len` bytes of name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_EQ(opened, std::set<std::string>{"uevent"});
  ASSERT_TRUE(reader.value());
  EXPECT_FALSE(reader.value()->list[0].state);
  EXPECT_FALSE(reader.value()->list[0].utilization);
  EXPECT_FALSE(reader.value()->list[0].temperature);
}

using testing::AddNvidiaCard;

const GPU_Info& Nvidia(const GPUs& gpus) {
  // Static, because the function returns a reference and needs something that still exists after
  // the return. The failure is recorded without ending the test.
  static const GPU_Info none;
  for (const auto& gpu : gpus.list) {
    if (gpu.IOClass == "nvidia") return gpu;
  }
  ADD_FAILURE() << "no NVIDIA entry";
  return none;
}

// NVIDIA's utilisation comes through NVML while the GPU is awake; "unsupported" (a GPU without
// runtime power management, as desktop cards are) counts as awake; a suspended GPU is not asked,
// and without the library the GPU reports no utilisation, as any other without one.
TEST_F(ReadersTest, NvidiaUtilisationComesFromNvmlWhileTheGpuIsAwake) {
  // A card without a runtime status file counts as awake, like "unsupported". `calls` is the exact
  // sequence expected, so an empty list shows that the library was not touched.
  struct Case {
    const char* runtimeStatus;  // none: no file
    NvmlClient::Loader loader;
    bool state;
    std::optional<double> utilization;
    std::vector<std::string> calls;
  } cases[] = {
      {"active", FakeNvml::load, true, 0.42, {"init", "device 0000:01:00.0", "utilization"}},
      {"unsupported", FakeNvml::load, true, 0.42, {"init", "device 0000:01:00.0", "utilization"}},
      {nullptr, FakeNvml::load, true, 0.42, {"init", "device 0000:01:00.0", "utilization"}},
      {"suspended", FakeNvml::load, false, std::nullopt, {}},
      {"active", FakeNvml::absent, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtimeStatus ? c.runtimeStatus : "no runtime status");
    FakeNvml::reset();
    // NVML reports a percentage, so 42 becomes 0.42. The key has to equal the card's PCI address,
    // by which the reader looks the GPU up.
    FakeNvml::busy["0000:01:00.0"] = 42;
    testing::TempTree tree("linux_desktop");
    AddNvidiaCard(tree, c.runtimeStatus);
    {
      GPUInfoReader reader(ModuleType::GPU, false, false, nullptr, envFor(tree, nullptr, nullptr, c.loader));
      reader.sample();
      ASSERT_TRUE(reader.value());
      EXPECT_EQ(Nvidia(*reader.value()).state, c.state);
      EXPECT_EQ(Nvidia(*reader.value()).utilization, c.utilization);
      EXPECT_EQ(FakeNvml::calls, c.calls);
      // The absent library is counted as well: an awake GPU causes one search, even one that finds
      // nothing.
      EXPECT_EQ(FakeNvml::loads, c.state ? 1 : 0) << "the library is looked for only when a GPU is read";
    }
  }
}

// The library is started while an NVIDIA GPU is awake and shut down once none is, so the reader
// holds no GPU awake; a suspended GPU is never asked.
TEST_F(ReadersTest, NvmlIsHeldOnlyWhileAnNvidiaGpuIsAwake) {
  FakeNvml::busy["0000:01:00.0"] = 80;
  testing::TempTree tree("linux_desktop");
  AddNvidiaCard(tree, "active");
  GPUInfoReader reader(ModuleType::GPU, false, false, nullptr, envFor(tree, nullptr, nullptr, FakeNvml::load));
  reader.sample();
  // The second sample looks the device up again but does not repeat init, as the expected calls
  // show.
  reader.sample();
  EXPECT_EQ(Nvidia(*reader.value()).utilization, 0.8);
  // 0.8 puts it ahead of the AMD card's 0.37.
  EXPECT_EQ(reader.value()->activeByUtilization().front().IOClass, "nvidia");
  tree.write("sys/class/drm/card2/device/power/runtime_status", "suspended\n");
  reader.sample();
  // Sampling twice while the GPU sleeps must give one shutdown, not two.
  reader.sample();
  EXPECT_FALSE(Nvidia(*reader.value()).state);
  tree.write("sys/class/drm/card2/device/power/runtime_status", "active\n");
  reader.sample();
  EXPECT_EQ(FakeNvml::calls, (std::vector<std::string>{"init", "device 0000:01:00.0", "utilization",
                                                       "device 0000:01:00.0", "utilization", "shutdown", "init",
                                                       "device 0000:01:00.0", "utilization"}));
  // Shutting down ends the session but keeps the loaded table, so waking up needs another init and
  // no second search for the library.
  EXPECT_EQ(FakeNvml::loads, 1);
}

// A library that does not start is reported once and not asked again; a GPU that NVML does not
// know is reported once while that lasts.
TEST_F(ReadersTest, NvmlFailuresAreLoggedOnce) {
  testing::TempTree tree("linux_desktop");
  AddNvidiaCard(tree, "active");
  {
    FakeNvml::initResult = 9;
    GPUInfoReader reader(ModuleType::GPU, false, false, nullptr, envFor(tree, nullptr, nullptr, FakeNvml::load));
    // Drops what was logged while the reader was built, so the exact comparison below covers the
    // two samples alone.
    log.clear();
    reader.sample();
    reader.sample();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"nvmlInit: Driver Not Loaded"});
    // The second sample does not try init again: a failed start holds for the life of this reader.
    EXPECT_EQ(FakeNvml::calls, std::vector<std::string>{"init"});
    EXPECT_FALSE(Nvidia(*reader.value()).utilization);
  }
  // The first reader is gone with its block, so nothing it does can reach the state that is reset
  // here. init() succeeds again, and `busy` is empty, which makes the device unknown.
  FakeNvml::reset();
  GPUInfoReader reader(ModuleType::GPU, false, false, nullptr, envFor(tree, nullptr, nullptr, FakeNvml::load));
  log.clear();
  reader.sample();
  reader.sample();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"nvmlDeviceGetHandleByPciBusId 0000:01:00.0: Not Found"});
  FakeNvml::busy["0000:01:00.0"] = 10;
  // The lookup is repeated at each sample, so a GPU that NVML comes to know is picked up by the
  // same reader, and its return adds no log line.
  reader.sample();
  EXPECT_EQ(Nvidia(*reader.value()).utilization, 0.1);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(ReadersTest, NoDrmCardsDeliverNothing) {
  testing::TempTree tree("linux_desktop");
  // Without cards there is nothing to report, so the callback is not called. That differs from
  // cards that are all suspended, which still give a list.
  tree.remove("sys/class/drm");
  int calls = 0;
  GPUInfoReader reader(ModuleType::GPU, false, false, [&](const std::optional<GPUs>&) { ++calls; }, envFor(tree));
  reader.sample();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zidi
