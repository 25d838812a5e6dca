// Hostile commands of up to 4 MiB through both real libraries (loaded with dlopen): each one is
// read, and refused or carried out, in well under a second of the calling thread's time, since
// every step of reading is linear in the size of the command. (A quadratic step took minutes.)
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "test_home.h"

namespace vesk::testing {
namespace {

constexpr size_t kCommandBytes = 4 * 1024 * 1024 - 4096;  // just under the reader's limit
// Time of the calling thread, so that other programs on a busy machine do not count; the wall
// clock only has to stay within a generous limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 5;  // the sanitizers' checks
#else
constexpr int kSlowdown = 1;
#endif
constexpr auto kCpuBound = std::chrono::milliseconds(1000 * kSlowdown);
constexpr auto kWallBound = std::chrono::seconds(5 * kSlowdown);

std::chrono::nanoseconds ThreadTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Repeats piece(i) until `bytes` would be passed.
std::string Fill(size_t bytes, const std::function<std::string(size_t)>& piece) {
  std::string out;
  for (size_t i = 0;; ++i) {
    std::string next = piece(i);
    if (out.size() + next.size() > bytes) return out;
    out += next;
  }
}

const std::string kPolling =
    "<device_type key=\"2\"><device key=\"6787\"><sn>SN1</sn><function key=\"18\">"
    "<polling_rate>3</polling_rate>";
const std::string kPollingEnd = "</function></device></device_type>";

struct HostileCase {
  const char* name;
  std::function<std::string()> command;
  bool carried_out;  // by the keyboard library: answers true and sends the one report
};

std::string ManyAttributes(const std::string& prefix, const std::string& last) {
  return "<root" +
         Fill(kCommandBytes - 512,
              [&](size_t i) { return " " + prefix + std::to_string(i) + "=\"v\""; }) +
         last + ">" + kPolling + kPollingEnd + "</root>";
}

const std::vector<HostileCase>& Cases() {
  static const std::vector<HostileCase> cases = {
      {"ManyAttributes", [] { return ManyAttributes("a", ""); }, true},
      {"ManyAttributesTheLastRepeated", [] { return ManyAttributes("a", " a7=\"w\""); }, false},
      {"ManyAttributesWithALongCommonPrefix",
       [] { return ManyAttributes(std::string(300, 'p'), ""); }, true},
      {"ManyElementsWithManyAttributes",
       [] {
         std::string tag = "<x";
         for (int i = 0; i < 1000; ++i) tag += " b" + std::to_string(i) + "=\"1\"";
         tag += "/>";
         return "<root>" + kPolling + Fill(kCommandBytes - 512, [&](size_t) { return tag; }) +
                kPollingEnd + "</root>";
       },
       true},
      {"NestedToTheLimitBetweenLongTexts",
       [] {
         std::string nest;
         for (int i = 0; i < 59; ++i) nest += "<n>";
         nest += std::string(4096, 't');
         for (int i = 0; i < 59; ++i) nest += "</n>";
         return "<root>" + kPolling + Fill(kCommandBytes - 512, [&](size_t) { return nest; }) +
                kPollingEnd + "</root>";
       },
       true},
      {"NestedTooDeepAfterMuchText",
       [] {
         std::string text = Fill(kCommandBytes - 90000, [](size_t) { return std::string("t"); });
         return "<root>" + text + Fill(89000, [](size_t) { return std::string("<n>"); });
       },
       false},
      {"LongTextOfReferences",
       [] {
         return "<root>" + kPolling + "<note>" +
                Fill(kCommandBytes - 512,
                     [](size_t) { return std::string("&amp;&#x00000000000000041;&#10;x"); }) +
                "</note>" + kPollingEnd + "</root>";
       },
       true},
      {"LongAttributeValue",
       [] {
         return "<root v=\"" + Fill(kCommandBytes - 512, [](size_t) { return std::string("&lt;"); }) +
                "\">" + kPolling + kPollingEnd + "</root>";
       },
       true},
      {"ManyComments",
       [] {
         return "<root>" + kPolling + Fill(kCommandBytes - 512, [](size_t) { return std::string("<!---->"); }) +
                kPollingEnd + "</root>";
       },
       true},
      {"AmpersandsWithoutEnd",
       [] { return "<root>" + Fill(kCommandBytes, [](size_t) { return std::string("&#0"); }); },
       false},
      {"TruncatedStartTags",
       [] {
         return "<root>" + Fill(kCommandBytes, [](size_t i) { return "<a" + std::to_string(i) + " b=\"1\""; });
       },
       false},
      {"UnterminatedComment",
       [] { return "<root><!--" + Fill(kCommandBytes, [](size_t) { return std::string("-- >"); }); },
       false},
  };
  return cases;
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileCommandTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  // As a host uses them: loaded, then started (which reads the log switch from config.json: off,
  // as by default), then driven.
  void SetUp() override {
    for (LoadedLibrary* library : {&KeyboardLibrary(), &MouseLibrary()}) library->startService();
    WritePortToConfig(TestConfigPath(), fake_.port());
  }
  FakeDeviceService fake_;
};

TEST_P(HostileCommandTest, BothLibrariesAnswerWithinTheBound) {
  const HostileCase& c = GetParam();
  const std::string command = c.command();
  ASSERT_LE(command.size(), 4u * 1024 * 1024);
  ASSERT_GE(command.size(), 4u * 1024 * 1024 - 8192);

  for (LoadedLibrary* library : {&KeyboardLibrary(), &MouseLibrary()}) {
    const char* which = library == &KeyboardLibrary() ? "keyboard" : "mouse";
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_start = ThreadTime();
    auto outcome = library->Post(command);
    const auto cpu = ThreadTime() - cpu_start;
    const auto wall = std::chrono::steady_clock::now() - start;
    EXPECT_LT(cpu, kCpuBound) << which;
    EXPECT_LT(wall, kWallBound) << which;
    EXPECT_TRUE(outcome.status == 0 || outcome.status == 1) << outcome.status;
    if (library == &KeyboardLibrary()) {
      EXPECT_EQ(outcome.status, c.carried_out ? 0 : 1);
      EXPECT_EQ(fake_.SentReports().size(), c.carried_out ? 1u : 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, HostileCommandTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::testing
