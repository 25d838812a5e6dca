// Pure pieces of the add-on: URL decoding, the locale language, the device-list filter, fonts.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <vector>
#include <map>
#include <string>

#include "libqyx/archive_internal.h"
#include "libqyx/libqyx.h"
#include "qyx/guarded.h"
#include "tools.h"

// C linkage keeps the name unmangled, so this declaration links to the module entry's own symbol.
extern "C" int32_t node_api_module_get_api_version_v1(void);

namespace {

// GetEnvFn is a plain function pointer and cannot capture, so the fake environment is global.
// FakeEnv's pointers lead into this map and hold only until its next assignment.
std::map<std::string, std::string> g_env;
const char* FakeEnv(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

// The first variable that is set and not empty decides, even when it names no language:
// LC_ALL=POSIX gives en-US although LANG says de_DE. An empty LANGUAGE is passed over.
TEST(SystemLanguage, TakesTheFirstLocaleVariableAsABcp47Tag) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{}, "en-US"},
      {{{"LANG", "zh_TW.UTF-8"}}, "zh-TW"},
      {{{"LANG", "de_DE@euro"}}, "de-DE"},
      {{{"LANGUAGE", "fr_CA:en_US"}, {"LANG", "de_DE.UTF-8"}}, "fr-CA"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "ja_JP.UTF-8"}, {"LANG", "de_DE"}}, "ja-JP"},
      {{{"LC_MESSAGES", "pt_BR"}, {"LANG", "de_DE"}}, "pt-BR"},
      {{{"LANG", "C"}}, "en-US"},
      {{{"LANG", "C.UTF-8"}}, "en-US"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "en-US"},
      {{{"LANG", "ko"}}, "ko"},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so no variable of an earlier case stays set.
    g_env = c.env;
    EXPECT_EQ(fd_addon::get_system_language(&FakeEnv), c.want);
  }
}

// The vidpid is vendor then product, each as four uppercase hex digits: vid 2821 is 0B05 and pid
// 6787 is 1A83, giving 0B051A83. The USB list takes every entry here that is not Bluetooth, even
// with an unknown or empty connection type. An empty dongle_sn is left out, while an empty sn
// stays as "".
TEST(DeviceListFilter, KeepsTheAskedKindInTheServiceOrder) {
  const std::string body = R"([
    {"pid":6787,"vid":2821,"name":"K","sn":"KB01","dongle_sn":"","connection_type":"usb","with_booster":false},
    {"pid":6787,"vid":2821,"sn":"BT","connection_type":"Bluetooth"},
    {"pid":1,"vid":2,"sn":"R1","dongle_sn":"D1","connection_type":"vorn"},
    {"pid":1,"vid":2,"sn":"","connection_type":""}])";
  auto usb = libqyx::FilterDeviceList(body, libqyx::ListKind::kUsb);
  ASSERT_TRUE(usb.ok()) << usb.error();
  EXPECT_EQ(*usb,
            R"([{"vidpid":"0B051A83","deviceSN":"KB01"},{"vidpid":"00020001","dongleSN":"D1","deviceSN":"R1"},)"
            R"({"vidpid":"00020001","deviceSN":""}])");
  auto bt = libqyx::FilterDeviceList(body, libqyx::ListKind::kBluetooth);
  ASSERT_TRUE(bt.ok()) << bt.error();
  EXPECT_EQ(*bt, R"([{"vidpid":"0B051A83","deviceSN":"BT"}])");
}

// Ids must be whole numbers that fit 16 bits, so 65536, -1 and 1.5 each fail the whole list, as
// does a field of the wrong type. Null is accepted as the list, an entry or a field; {"sn":null}
// names no connection type, so the Bluetooth list stays empty.
TEST(DeviceListFilter, RefusesBodiesThatAreNotDeviceLists) {
  const char* bad[] = {
      "", "garbage", "{}", "\"text\"", "[1]", R"([{"pid":65536}])", R"([{"pid":-1}])", R"([{"pid":1.5}])",
      R"([{"sn":5}])", R"([{"connection_type":true}])",
  };
  for (const char* body : bad) EXPECT_FALSE(libqyx::FilterDeviceList(body, libqyx::ListKind::kUsb).ok()) << body;
  for (const char* body : {"null", "[]", R"([null])", R"([{"sn":null}])"}) {
    auto r = libqyx::FilterDeviceList(body, libqyx::ListKind::kBluetooth);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(*r, "[]");
  }
}

TEST(SystemFonts, AreSortedByBytesWithoutRepeats) {
  // The names are owned strings, so they stay valid after fontconfig's data is dropped below.
  auto names = fd_addon::get_system_font_names();
  FcFini();  // drops fontconfig's process-wide cache, which the leak checker would report
  ASSERT_FALSE(names.empty()) << "fontconfig lists no fonts (fonts-dejavu-core is a build dependency)";
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Comparing neighbours finds every repeat only because the list is sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "DejaVu Sans"), names.end());
}

TEST(ModuleEntry, AnswersNodeApiVersion8) { EXPECT_EQ(node_api_module_get_api_version_v1(), 8); }

// The reporter is a plain function without captures, so it collects into this global; clear it
// before each check.
std::vector<std::string> g_guard_lines;
void CollectGuardLine(const char* where, const char* what) noexcept {
  g_guard_lines.push_back(std::string(where) + ": " + what);
}

// Every plain export of the archive is a boundary: whatever its body throws is logged once and the
// caller gets the export's answer for a failure.
TEST(ArchiveExports, NothingThrownInsideCrossesToTheCaller) {
  // Takes over the malloc'd answer and frees it; a null shows as "(null)", so it cannot pass for
  // an empty text.
  auto text = [](char* raw) {
    std::string out = raw != nullptr ? raw : "(null)";
    std::free(raw);
    return out;
  };
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string fallback;
  };
  // Each name serves as the fault point to trigger and as the prefix of the expected log line, so
  // it must match the name the export itself uses. Init returns nothing; its empty string only
  // shows that the call came back.
  const Case cases[] = {
      {"Init", [] { Init(); return std::string(); }, ""},
      {"GetQyxServicePort", [] { return std::to_string(GetQyxServicePort()); }, "0"},
      {"GetConfig", [&] { return text(GetConfig("a\\b")); }, "(null)"},
      {"SetConfig", [] { return std::to_string(SetConfig("a\\b", "v")); }, "-1"},
      {"MutexLock", [] { return std::to_string(MutexLock("m")); }, "-1"},
      {"MutexUnlock", [] { return std::to_string(MutexUnlock(0)); }, "0"},
      {"GetUsbDevices", [&] { return text(GetUsbDevices()); }, "[]"},
      {"GetBluetoothDevices", [&] { return text(GetBluetoothDevices()); }, "[]"},
  };
  // The reporter is shared by the process, so the previous one is put back at the end for later
  // tests.
  qyx::GuardReporter previous = qyx::SetGuardReporter(&CollectGuardLine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_guard_lines.clear();
    ::setenv("FD_ADDON_THROW_AT", c.name, 1);
    // The fault is switched on for this call alone, so nothing else in the test can hit it.
    std::string got = c.call();
    ::unsetenv("FD_ADDON_THROW_AT");
    EXPECT_EQ(got, c.fallback);
    EXPECT_EQ(g_guard_lines, std::vector<std::string>{std::string(c.name) + ": injected fault at " + c.name});
  }
  qyx::SetGuardReporter(previous);
}

// The guard answers the body's result, the fallback value, or what a fallback function gives; a
// fallback that throws itself leaves the plain value, and each exception is reported once.
TEST(Guarded, AnswersTheResultOrTheFallbackAndReportsEachFailureOnce) {
  qyx::GuardReporter previous = qyx::SetGuardReporter(&CollectGuardLine);
  g_guard_lines.clear();
  EXPECT_EQ(qyx::Guarded("ok", [] { return 5; }, -1), 5);
  EXPECT_EQ(qyx::Guarded("std", []() -> int { throw std::runtime_error("broke"); }, -1), -1);
  // A thrown int has no what() text, so it is logged as "unknown exception", and the fallback
  // function supplies the 9.
  EXPECT_EQ(qyx::Guarded("other", []() -> int { throw 3; }, [] { return 9; }), 9);
  // With both functions throwing, the answer is int's plain value 0, and both failures are logged
  // in order.
  EXPECT_EQ(qyx::Guarded("twice", []() -> int { throw std::logic_error("first"); },
                         []() -> int { throw std::logic_error("second"); }),
            0);
  bool ran = false;
  // A void body needs no fallback; the guard just returns after logging.
  qyx::Guarded("void", [&] {
    ran = true;
    throw std::runtime_error("void broke");
  });
  EXPECT_TRUE(ran);
  // The "ok" call adds no line, and "twice" adds two.
  EXPECT_EQ(g_guard_lines, (std::vector<std::string>{"std: broke", "other: unknown exception", "twice: first",
                                                     "twice: second", "void: void broke"}));
  qyx::SetGuardReporter(previous);
}

}  // namespace
