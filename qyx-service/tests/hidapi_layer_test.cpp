// The HID layer over a scripted hidapi table: exact error texts, buffer framing, string
// conversion and closing while a read is blocked.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qyx-service/internal/pkg/hidapi/hid_access.h"
#include "tests/support/wait_for.h"

namespace {

using qyx::hidapi::Bytes;

// One scripted hidapi: every entry point reads its answer from here.
struct FakeHid {
  // Returned as is by FakeInit; any value below zero stands for a failed hid_init().
  int init_rc = 0;
  bool open_fails = false;
  int write_rc = -100;  // -100: the length written
  // Null and the empty string are separate cases here, and the layer must add no ": ..." suffix
  // for either.
  const wchar_t* error_text = nullptr;
  // Zero or less is returned without touching the caller's buffer. A positive value is returned as
  // the byte count, while the bytes themselves come from read_data.
  int read_rc = 0;
  Bytes read_data;
  int read_sleep_ms = 0;  // a read waits min(this, its time-out) before answering
  // Indexed like strings: 0 manufacturer, 1 product, 2 serial number. Any value but 0 makes that
  // one query fail.
  int string_rc[3] = {0, 0, 0};
  const wchar_t* strings[3] = {L"VESK", L"Keyboard", L"ABC123"};
  hid_device_info* enumeration = nullptr;

  // What the layer passed.
  Bytes written;
  // The buffer as the layer handed it over; the first byte is taken before the answer overwrites
  // it, so a test can see the report id placed there.
  size_t read_size = 0;
  uint8_t read_first_byte = 0;
  int read_timeout_ms = 0;
  // Atomic because a reader thread counts here while the test thread polls the value to learn that
  // a read has begun.
  std::atomic<int> read_calls{0};
  std::atomic<int> close_calls{0};
  std::atomic<int> calls_after_close{0};
  std::atomic<bool> closed{false};
  hid_device_info* freed = nullptr;
};

// hidapi's entry points are plain functions with no context argument, so the fakes find the
// running test's script through this pointer. It is null between tests, so a device has to be gone
// before TearDown.
FakeHid* g_fake = nullptr;
// Only the address matters: it gives a unique non-null handle that the fakes compare and never
// read through.
char g_handle_storage;
hid_device* const kHandle = reinterpret_cast<hid_device*>(&g_handle_storage);

// Called first by every fake that takes a handle. It counts a call made with a foreign handle or
// after FakeClose, so calls_after_close staying 0 shows the layer never used a released handle.
void Touch(hid_device* dev) {
  if (dev != kHandle || g_fake->closed.load()) g_fake->calls_after_close++;
}

int FakeInit() { return g_fake->init_rc; }
hid_device_info* FakeEnumerate(unsigned short, unsigned short) { return g_fake->enumeration; }
void FakeFree(hid_device_info* devs) { g_fake->freed = devs; }
hid_device* FakeOpen(const char*) { return g_fake->open_fails ? nullptr : kHandle; }
int FakeWrite(hid_device* dev, const unsigned char* data, size_t length) {
  Touch(dev);
  g_fake->written.assign(data, data + length);
  return g_fake->write_rc == -100 ? static_cast<int>(length) : g_fake->write_rc;
}
int FakeReadTimeout(hid_device* dev, unsigned char* data, size_t length, int ms) {
  Touch(dev);
  // Counted before the sleep, so a test waiting on read_calls knows the read is under way and not
  // already finished.
  g_fake->read_calls++;
  g_fake->read_size = length;
  g_fake->read_first_byte = data[0];
  g_fake->read_timeout_ms = ms;
  if (g_fake->read_sleep_ms > 0) {
    // With a time-out of 10 and read_sleep_ms of 30 this sleeps 10 ms. A time-out of -1 makes the
    // minimum negative, and sleep_for then returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, g_fake->read_sleep_ms)));
  }
  if (g_fake->read_rc <= 0) return g_fake->read_rc;
  // Copies what fits even when read_rc is smaller: with 65 bytes scripted and read_rc 3, the
  // buffer may hold all 65 while 3 is returned. The layer must therefore cut its result to the
  // returned count.
  std::memcpy(data, g_fake->read_data.data(), std::min(length, g_fake->read_data.size()));
  return g_fake->read_rc;
}
int FakeRead(hid_device* dev, unsigned char* data, size_t length) { return FakeReadTimeout(dev, data, length, -1); }
void FakeClose(hid_device* dev) {
  // Checked before closed is set, so the first close is not counted as a late call but a second
  // one is.
  Touch(dev);
  g_fake->close_calls++;
  g_fake->closed = true;
}
const wchar_t* FakeError(hid_device* dev) {
  Touch(dev);
  return g_fake->error_text;
}
int FakeString(int which, hid_device* dev, wchar_t* out, size_t maxlen) {
  Touch(dev);
  EXPECT_EQ(maxlen, 128u);
  if (g_fake->string_rc[which] != 0) return g_fake->string_rc[which];
  // wcsncpy fills the rest of the buffer with zeros, so the scripted names, all far shorter than
  // 128, arrive terminated.
  std::wcsncpy(out, g_fake->strings[which], maxlen);
  return 0;
}
int FakeManufacturer(hid_device* d, wchar_t* s, size_t n) { return FakeString(0, d, s, n); }
int FakeProduct(hid_device* d, wchar_t* s, size_t n) { return FakeString(1, d, s, n); }
int FakeSerial(hid_device* d, wchar_t* s, size_t n) { return FakeString(2, d, s, n); }

// Reads of this table cannot be woken: a blocking Read is a loop of short reads.
const platform::hid::HidApi kFakeApi{FakeInit,   FakeEnumerate,    FakeFree,    FakeOpen,
                                     FakeWrite,  FakeRead,         FakeReadTimeout,  FakeClose,
                                     FakeError,  FakeManufacturer, FakeProduct, FakeSerial,
                                     nullptr};

// A table whose waiting reads (without time-out, or until their time-out) end early only at a
// wake, as hidraw's and the simulator's do.
std::mutex g_wake_mutex;
std::condition_variable g_wake_cv;
// A count and not a flag or a bare notify: a wake sent just before the read starts waiting is
// still there when it looks, so it cannot be lost.
int g_wakes = 0;  // wakes not yet taken by a read
int WakingReadTimeout(hid_device* dev, unsigned char* data, size_t length, int ms) {
  // A read that must not wait has nothing to be woken from, so it takes the plain scripted answer.
  if (ms == 0) return FakeReadTimeout(dev, data, length, ms);
  Touch(dev);
  g_fake->read_calls++;
  g_fake->read_timeout_ms = ms;
  std::unique_lock lock(g_wake_mutex);
  const auto woken = [] { return g_wakes > 0; };
  if (ms < 0) {
    g_wake_cv.wait(lock, woken);
  } else if (!g_wake_cv.wait_for(lock, std::chrono::milliseconds(ms), woken)) {
    // An expired time-out and a wake both return 0 bytes, so the layer has to find out for itself
    // whether it was stopped, closed or merely timed out.
    return 0;
  }
  --g_wakes;
  return 0;
}
// Goes through Touch as well, so waking a handle that is already released shows up in
// calls_after_close.
void FakeWake(hid_device* dev) {
  Touch(dev);
  std::lock_guard lock(g_wake_mutex);
  ++g_wakes;
  g_wake_cv.notify_all();
}
// Differs from kFakeApi in the timed read and the wake entry. FakeRead still answers at once from
// the script, so only a wait made through the timed read, with -1 for no limit, really blocks.
const platform::hid::HidApi kWakingApi{FakeInit,   FakeEnumerate,    FakeFree,    FakeOpen,
                                       FakeWrite,  FakeRead,         WakingReadTimeout, FakeClose,
                                       FakeError,  FakeManufacturer, FakeProduct, FakeSerial,
                                       FakeWake};

// Each test gets a new fixture and so a fresh FakeHid, with kFakeApi installed again even if the
// test before chose kWakingApi. g_wakes is global and is not reset here.
class HidAccessLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    qyx::hidapi::UseApi(kFakeApi);
  }
  void TearDown() override { g_fake = nullptr; }
  std::shared_ptr<qyx::hidapi::Device> Open() {
    auto opened = qyx::hidapi::OpenPath("/dev/hidraw7");
    // EXPECT and not ASSERT, because the fatal form can only be used in functions returning void.
    EXPECT_TRUE(opened.ok());
    return *opened;
  }
  FakeHid fake_;
};

// The text and the kind of a failure, as the callers that branch on it see them.
struct Failure {
  // Both fields take part in the comparison, so a right text with the wrong kind still fails a
  // test.
  std::string text;
  qyx::ErrorKind kind = qyx::ErrorKind::kOther;
  bool operator==(const Failure&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Failure& f) {
  return out << f.text << " (kind " << static_cast<int>(f.kind) << ")";
}
// Success becomes "<ok>", which matches no expected failure text, so a call that wrongly succeeds
// fails the comparison with a readable message.
Failure ErrorOf(const qyx::Status& s) { return s.ok() ? Failure{"<ok>"} : Failure{s.error(), s.errorKind()}; }
template <typename T>
Failure ErrorOf(const qyx::Result<T>& r) { return r.ok() ? Failure{"<ok>"} : Failure{r.error(), r.errorKind()}; }
constexpr qyx::ErrorKind kDevice = qyx::ErrorKind::kDevice;
constexpr qyx::ErrorKind kTimeout = qyx::ErrorKind::kTimeout;
constexpr qyx::ErrorKind kClosed = qyx::ErrorKind::kClosed;

TEST_F(HidAccessLayerTest, FailuresCarryTheExactTexts) {
  // A lone surrogate, which has no UTF-8 form. In an error text it becomes "?" and the rest of the
  // message is kept.
  const wchar_t kUnconvertible[] = {0xD800, 0};
  struct Case {
    const char* name;
    std::function<void(FakeHid&)> script;
    std::function<Failure(qyx::hidapi::Device&)> call;
    Failure expected;
  };
  // The expected pattern is the function name and return code, then ": " and hidapi's text only if
  // there is any. A read returning 0 is a kTimeout, while a closed device gives kClosed with a
  // text of the layer's own.
  const std::vector<Case> cases = {
      {"write fails with hidapi text", [](FakeHid& f) { f.write_rc = -1; f.error_text = L"broken pipe"; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.Write({1, 2, 3})); }, {"hid_write() returned -1: broken pipe", kDevice}},
      {"write fails without text", [](FakeHid& f) { f.write_rc = -1; f.error_text = nullptr; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.Write({1, 2, 3})); }, {"hid_write() returned -1", kDevice}},
      {"write fails with empty text", [](FakeHid& f) { f.write_rc = -5; f.error_text = L""; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.Write({1, 2, 3})); }, {"hid_write() returned -5", kDevice}},
      {"write fails with unconvertible text", [&](FakeHid& f) { f.write_rc = -1; f.error_text = kUnconvertible; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.Write({1, 2, 3})); }, {"hid_write() returned -1: ?", kDevice}},
      {"short write", [](FakeHid& f) { f.write_rc = 3; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.Write({1, 2, 3, 4, 5})); }, {"hid_write() only wrote 3 of 5 bytes", kDevice}},
      {"read time-out expires", [](FakeHid& f) { f.read_rc = 0; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.ReadTimeout(0, 64, 10)); }, {"hid_read_timeout() read 0 bytes", kTimeout}},
      {"read time-out fails", [](FakeHid& f) { f.read_rc = -1; f.error_text = L"gone"; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.ReadTimeout(0, 64, 10)); }, {"hid_read_timeout() returned -1: gone", kDevice}},
      {"blocking read fails", [](FakeHid& f) { f.read_rc = -1; f.error_text = L"No such device"; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.Read(0, 21)); }, {"hid_read() returned -1: No such device", kDevice}},
      {"manufacturer query fails", [](FakeHid& f) { f.string_rc[0] = -1; f.error_text = L"x"; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.GetManufacturerString()); }, {"hid_get_manufacturer_string() returned -1: x", kDevice}},
      {"product query fails", [](FakeHid& f) { f.string_rc[1] = -1; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.GetProductString()); }, {"hid_get_product_string() returned -1", kDevice}},
      {"serial query fails", [](FakeHid& f) { f.string_rc[2] = -2; f.error_text = L"y"; },
       [](qyx::hidapi::Device& d) { return ErrorOf(d.GetSerialNumberString()); }, {"hid_get_serial_number_string() returned -2: y", kDevice}},
      {"write after close", [](FakeHid&) {},
       [](qyx::hidapi::Device& d) { d.Close(); return ErrorOf(d.Write({1})); },
       {"hid_write() returned -1: device closed", kClosed}},
      {"read after close", [](FakeHid&) {},
       [](qyx::hidapi::Device& d) { d.Close(); return ErrorOf(d.ReadTimeout(0, 64, 10)); },
       {"hid_read_timeout() returned -1: device closed", kClosed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the defaults, since a script sets only the fields it needs and would
    // otherwise inherit the previous case's failures.
    fake_.write_rc = -100;
    fake_.read_rc = 0;
    fake_.error_text = nullptr;
    for (int& rc : fake_.string_rc) rc = 0;
    c.script(fake_);
    auto device = Open();
    EXPECT_EQ(c.call(*device), c.expected);
    device->Close();
    // All devices share kHandle, so the flag must be cleared before the next case opens it again;
    // otherwise that case's calls would count as made after the close.
    fake_.closed = false;
  }
}

TEST_F(HidAccessLayerTest, InitFailureNamesHidInitWithoutErrorText) {
  fake_.init_rc = -1;
  // Set to prove that it is left out: the message must stop after the return code even though a
  // text is available.
  fake_.error_text = L"ignored";
  EXPECT_EQ(ErrorOf(qyx::hidapi::Init()).text, "hid_init() returned -1");
  // A failed attempt is not remembered; the next Init asks hidapi again.
  fake_.init_rc = 0;
  EXPECT_TRUE(qyx::hidapi::Init().ok());
}

TEST_F(HidAccessLayerTest, OpenPathFailureIsPlainText) {
  fake_.open_fails = true;
  EXPECT_EQ(ErrorOf(qyx::hidapi::OpenPath("/dev/hidraw0")).text, "hid_open_path() returned NULL");
}

TEST_F(HidAccessLayerTest, WritePassesTheBytesUnchanged) {
  auto device = Open();
  // The leading zero is part of the data: the layer must neither strip it nor put another byte in
  // front.
  const Bytes data = {0x00, 0x7D, 0x20, 0x02};
  ASSERT_TRUE(device->Write(data).ok());
  EXPECT_EQ(fake_.written, data);
}

TEST_F(HidAccessLayerTest, ReadLeavesRoomForTheReportIdAndReturnsWhatHidapiDelivered) {
  auto device = Open();
  // One report id byte plus 64 data bytes, matching the length of 64 asked for below.
  Bytes numbered(65);
  numbered[0] = 0x05;
  for (size_t i = 1; i < numbered.size(); ++i) numbered[i] = static_cast<uint8_t>(i);
  fake_.read_data = numbered;
  fake_.read_rc = 65;
  auto report = device->ReadTimeout(0x05, 64, 250);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(*report, numbered);
  EXPECT_EQ(fake_.read_size, 65u);
  EXPECT_EQ(fake_.read_first_byte, 0x05);
  EXPECT_EQ(fake_.read_timeout_ms, 250);

  // The script still holds all 65 bytes, but only 3 are reported as read, so the result must be 05
  // 01 02.
  fake_.read_rc = 3;
  auto shorter = device->ReadTimeout(0, 64, 10);
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(*shorter, Bytes(numbered.begin(), numbered.begin() + 3));
}

TEST_F(HidAccessLayerTest, EnumerateConvertsRecordsAndKeepsOneWithABadSerial) {
  // Starts with a valid letter on purpose: the expected serial is empty, not "A" or "A?", so one
  // bad character drops the whole string but not the record.
  const wchar_t kBadSerial[] = {L'A', 0xDFFF, 0};
  char path1[] = "/dev/hidraw1";
  char path2[] = "/dev/hidraw2";
  wchar_t manufacturer[] = L"VESK \u00e9";
  wchar_t product[] = L"KQ";
  wchar_t good_serial[] = L"SN0001";
  // Zero-initialised, so its manufacturer and product are null pointers, which the conversion must
  // survive, and its null next ends the list.
  hid_device_info second{};
  second.path = path2;
  second.vendor_id = 0x0B05;
  second.product_id = 0x1A83;
  second.serial_number = const_cast<wchar_t*>(kBadSerial);
  second.usage_page = 0xFF00;
  second.usage = 1;
  second.interface_number = 2;
  second.bus_type = HID_API_BUS_USB;
  // Copied before first.next is set below; the fields not overwritten, such as the ids, stay equal
  // in both records.
  hid_device_info first = second;
  first.path = path1;
  first.serial_number = good_serial;
  first.manufacturer_string = manufacturer;
  first.product_string = product;
  first.release_number = 0x0102;
  first.usage_page = 0xFFC0;
  first.next = &second;
  fake_.enumeration = &first;

  const auto infos = qyx::hidapi::Enumerate(0x0B05, 0x1A83);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].Path, "/dev/hidraw1");
  EXPECT_EQ(infos[0].SerialNumber, "SN0001");
  // U+00E9 comes out as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(infos[0].Manufacturer, "VESK \xc3\xa9");
  EXPECT_EQ(infos[0].Product, "KQ");
  EXPECT_EQ(infos[0].ReleaseNumber, 0x0102);
  EXPECT_EQ(infos[0].UsagePage, 0xFFC0);
  EXPECT_EQ(infos[1].SerialNumber, "");
  EXPECT_EQ(infos[1].Path, "/dev/hidraw2");
  EXPECT_EQ(infos[1].ProductID, 0x1A83);
  EXPECT_EQ(infos[1].UsagePage, 0xFF00);
  EXPECT_EQ(infos[1].Usage, 1);
  EXPECT_EQ(infos[1].InterfaceNumber, 2);
  EXPECT_EQ(infos[1].BusType, 1);
  // The list must be released through its head, the same pointer the enumeration returned.
  EXPECT_EQ(fake_.freed, &first);

  fake_.enumeration = nullptr;
  EXPECT_TRUE(qyx::hidapi::Enumerate(0x0B05, 0x1C24).empty());
}

TEST_F(HidAccessLayerTest, StringListsOnlyTheQueriesThatSucceed) {
  auto device = Open();
  EXPECT_EQ(device->String(), "manufacturer: VESK\nproduct: Keyboard\nserial number: ABC123");
  fake_.string_rc[1] = -1;
  EXPECT_EQ(device->String(), "manufacturer: VESK\nserial number: ABC123");
  // The product query is still failing from the step above, so now all three fail and the text is
  // empty, without stray line breaks.
  fake_.string_rc[0] = fake_.string_rc[2] = -1;
  EXPECT_EQ(device->String(), "");
}

TEST_F(HidAccessLayerTest, CloseEndsABlockedReadAndNeverTouchesTheReleasedHandle) {
  fake_.read_rc = 0;  // nothing arrives
  fake_.read_sleep_ms = 30;
  auto device = Open();
  Failure error;
  std::thread reader([&] { error = ErrorOf(device->Read(0, 21)); });
  // Two reads under way: the second shows the read goes on blocking until the close.
  const bool blocked = qyx::testing::WaitFor([&] { return fake_.read_calls.load() >= 2; });
  // Closing and joining come before the check of blocked: a failed ASSERT returns from the test,
  // and destroying a thread that is still joinable ends the whole process.
  device->Close();
  reader.join();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(error, (Failure{"hid_read() returned -1: device closed", kClosed}));
  EXPECT_EQ(fake_.close_calls.load(), 1);

  // Every later call fails without reaching hidapi.
  EXPECT_FALSE(device->Write({1}).ok());
  EXPECT_FALSE(device->ReadTimeout(0, 64, 10).ok());
  EXPECT_FALSE(device->GetSerialNumberString().ok());
  EXPECT_EQ(device->String(), "");
  device->Close();
  EXPECT_EQ(fake_.close_calls.load(), 1);
  EXPECT_EQ(fake_.calls_after_close.load(), 0);
}

// An idle reader sleeps in one read until a stop or a Close wakes it: no read every few
// milliseconds to look at a flag.
TEST_F(HidAccessLayerTest, ABlockingReadWaitsWithoutTimeOutUntilAStopOrACloseWakesIt) {
  // Must come before Open, in place of the table SetUp installed.
  qyx::hidapi::UseApi(kWakingApi);
  struct Case {
    const char* how;
    Failure error;
  } cases[] = {
      {"stop", {"hid_read() returned -1: read stopped", kClosed}},
      {"close", {"hid_read() returned -1: device closed", kClosed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fake_.closed = false;
    fake_.read_calls = 0;
    {
      std::lock_guard lock(g_wake_mutex);
      // A wake left untaken by an earlier case or test would end the first read at once, and the
      // count of reads below would be wrong.
      g_wakes = 0;
    }
    auto device = Open();
    std::stop_source stop;
    Failure error;
    std::thread reader([&] { error = ErrorOf(device->Read(0, 21, stop.get_token())); });
    while (fake_.read_calls.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Time enough for a polling reader to give itself away: with short reads the count would climb
    // past 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake_.read_calls.load(), 1) << "the reader waits in one read";
    EXPECT_EQ(fake_.read_timeout_ms, -1);
    if (std::string(c.how) == "stop") {
      stop.request_stop();
    } else {
      device->Close();
    }
    reader.join();
    EXPECT_EQ(error, c.error);
    // After the stop case the device is still open and is closed here; after the close case this
    // is a harmless repeat.
    device->Close();
  }
  EXPECT_EQ(fake_.calls_after_close.load(), 0);
}

// A close does not wait out the reply wait of an exchange on the same interface: the wait ends
// at once and tells the exchange that the device is closed, not silent.
TEST_F(HidAccessLayerTest, CloseEndsAReplyWaitAtOnceAsClosed) {
  qyx::hidapi::UseApi(kWakingApi);
  {
    std::lock_guard lock(g_wake_mutex);
    g_wakes = 0;
  }
  auto device = Open();
  Failure error;
  std::thread reader([&] { error = ErrorOf(device->ReadTimeout(0, 64, 60000)); });
  ASSERT_TRUE(qyx::testing::WaitFor([&] { return fake_.read_calls.load() >= 1; }));
  // Taken before Close so the measured time covers both the close itself and the reader's return.
  const auto closing = std::chrono::steady_clock::now();
  device->Close();
  reader.join();
  // Half of the 60 second reply wait: a read that ran to its time-out would overshoot this, while
  // a slow machine still has ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(30));
  EXPECT_EQ(error, (Failure{"hid_read_timeout() returned -1: device closed", kClosed}));
  EXPECT_EQ(fake_.read_timeout_ms, 60000);
  EXPECT_EQ(fake_.calls_after_close.load(), 0);
}

TEST_F(HidAccessLayerTest, DestroyingAnOpenDeviceClosesItsHandle) {
  // The temporary pointer is the only owner, so reset destroys the device without an explicit
  // Close.
  Open().reset();
  EXPECT_EQ(fake_.close_calls.load(), 1);
}

}  // namespace
