// The OLED handlers of the keyboard library loaded with dlopen, against the fake device service:
// exact reports, the grouping of colour uploads into batches and the batch loop's retries.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_device_service.h"
#include "loaded_library.h"
#include "picture_files.h"
#include "test_home.h"
#include "vesk_text_image.h"

namespace vesk::testing {
namespace {

using nlohmann::json;

// Drives the loaded keyboard library with XML commands and checks what reaches a fake device
// service. The fixture writes the fake's port to the configuration, Run posts a command, and the
// tests then read the recorded requests: SentHex gives the reports as one flat list, while Sends
// and BatchesOf recover how they were grouped into requests. Scripted replies make chosen reports
// fail, so the retry rules show in the numbers of the reports sent again. Tests that run several
// uploads clear the fake between them, since its record keeps growing.
std::string Command(const std::string& key, const std::string& params, const std::string& pid) {
  return "<root><device_type key=\"2\"><device key=\"" + pid + "\"><sn>SN1</sn><function key=\"" +
         key + "\">" + params + "</function></device></device_type></root>";
}

std::string PathParam(const std::string& path) {
  return "<custom_animation_path>" + path + "</custom_animation_path>";
}

// One /device/send request: how many reports it carried and whether as a list.
struct Send {
  size_t count = 0;
  bool list = false;
};

std::vector<Send> Sends(const FakeDeviceService& fake) {
  std::vector<Send> out;
  for (const auto& r : fake.Requests()) {
    // Requests to other paths carry no reports and would upset the count that BatchesOf walks
    // along.
    if (r.path != "/device/send") continue;
    const json body = json::parse(r.body);
    if (body.contains("commands")) {
      out.push_back({body["commands"].size(), true});
    } else {
      out.push_back({body.contains("command") ? 1u : 0u, false});
    }
  }
  return out;
}

// The batch sizes of list requests, and the number of each batch's first report.
struct Batches {
  std::vector<size_t> sizes;
  std::vector<uint32_t> first;
};

// Matches the flat report list with the request sizes: at is the index of the current request's
// first report. With a start report and two batches of 20, the batches begin at 1 and 21. The
// width of the report number is passed in because pictures for the colour model use four bytes and
// banners two.
Batches BatchesOf(const FakeDeviceService& fake, size_t number_bytes) {
  Batches out;
  const auto reports = fake.SentReports();
  size_t at = 0;
  for (const Send& s : Sends(fake)) {
    if (s.list) {
      out.sizes.push_back(s.count);
      uint32_t n = 0;
      // The number starts at byte 2, low byte first. Widening each byte to 32 bits before the
      // shift keeps the top byte out of the sign bit of an int.
      for (size_t i = 0; i < number_bytes; ++i) n |= uint32_t{reports[at][2 + i]} << (8 * i);
      out.first.push_back(n);
    }
    // Single reports move the index too; otherwise the start report would shift each batch number
    // by one.
    at += s.count;
  }
  return out;
}

// Opaque pixels that differ by position, top row first. The values wrap at 256: x = 52 gives 260,
// stored as 4.
std::vector<Colour> Gradient(int w, int h) {
  std::vector<Colour> px;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      px.push_back({static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 3), 77, 255});
    }
  }
  return px;
}

class OledLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeyboardLibrary();
    // Each test has a fake of its own, so the port must be in the configuration before the first
    // command runs.
    WritePortToConfig(TestConfigPath(), fake_.port());
  }
  LoadedLibrary::Outcome Run(const std::string& command) { return KeyboardLibrary().Post(command); }
  std::vector<std::string> SentHex() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.SentReports()) out.push_back(Hex(r));
    return out;
  }

  FakeDeviceService fake_;
};

TEST_F(OledLibraryTest, GreyStillIsSentReportByReport) {
  const std::string path = WriteTestFile("wb.png", PngFile(2, 1, {{255, 255, 255, 255}, {0, 0, 0, 255}}));
  auto outcome = Run(Command("101", PathParam(path), "6787"));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.reply, std::optional<std::string>("true"));
  EXPECT_EQ(SentHex(), (std::vector<std::string>{Hex(Report("61 01 00 00 01 00")),
                                                 Hex(Report("61 02 00 00 01 00 e8 03 0f")),
                                                 Hex(Report("61 03 00 00"))}));
  // The grey upload puts each report in a request of its own, never in a list.
  for (const Send& s : Sends(fake_)) EXPECT_FALSE(s.list);
}

TEST_F(OledLibraryTest, ColourStillGoesAsOneBatch) {
  const std::string path = WriteTestFile(
      "rgbw.png", PngFile(2, 2, {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}}));
  auto outcome = Run(Command("101", PathParam(path), "6975"));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(SentHex(),
            (std::vector<std::string>{Hex(Report("61 01 00 00 01 00 00 00")),
                                      Hex(Report("61 02 00 00 00 00 01 00 e8 03 1f 00 00 f8 ff ff e0 07")),
                                      Hex(Report("61 03 00 00"))}));
  const auto sends = Sends(fake_);
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_FALSE(sends[0].list);
  // Colour data goes as a list even when it is a single report; the start and end reports go
  // alone.
  EXPECT_TRUE(sends[1].list);
  EXPECT_FALSE(sends[2].list);
}

TEST_F(OledLibraryTest, UploadedPictureSendsOnlyTheEndReport) {
  auto outcome = Run(Command("101", "<uploaded>1</uploaded>" + PathParam("/no/such/file"), "6975"));
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(SentHex(), std::vector<std::string>{Hex(Report("61 03 00 00"))});
}

TEST_F(OledLibraryTest, GreyStillOf128By40NumbersItsReportsDownToZero) {
  const std::string path = WriteTestFile("grey128.png", PngFile(128, 40, Gradient(128, 40)));
  // The stream is 4 + 2560 = 2564 bytes. At 60 bytes a report that makes 43 for the first model,
  // and at 59 bytes 44 for the second.
  for (const auto& [pid, count] : {std::pair<std::string, size_t>{"6787", 43}, {"6789", 44}}) {
    fake_.Clear();
    ASSERT_EQ(Run(Command("101", PathParam(path), pid)).status, 0) << pid;
    const auto sent = fake_.SentReports();
    ASSERT_EQ(sent.size(), count + 2) << pid;
    EXPECT_EQ(Hex(sent[0]), Hex(Report(count == 43 ? "61 01 00 00 2b 00" : "61 01 00 00 2c 00")));
    for (size_t i = 0; i < count; ++i) {
      // Numbers count down, so the first data report carries count - 1 and the last one 0.
      EXPECT_EQ(sent[1 + i][2] | sent[1 + i][3] << 8, static_cast<int>(count - 1 - i));
    }
    EXPECT_EQ(Hex(sent.back()), Hex(Report("61 03 00 00")));
  }
}

TEST_F(OledLibraryTest, ColourUploadOf45ReportsGoesInBatchesOf20And20And5) {
  const std::string path = WriteTestFile("c36.png", PngFile(36, 36, Gradient(36, 36)));
  ASSERT_EQ(Run(Command("101", PathParam(path), "6975")).status, 0);
  // The stream is 4 + 36 × 36 × 2 = 2596 bytes, at 58 a report 45 reports, numbered 44 down to 0.
  // The batches therefore begin at 44, 24 and 4.
  const Batches b = BatchesOf(fake_, 4);
  EXPECT_EQ(b.sizes, (std::vector<size_t>{20, 20, 5}));
  EXPECT_EQ(b.first, (std::vector<uint32_t>{44, 24, 4}));
  // Wireless: 57 bytes a report, 46 reports.
  fake_.Clear();
  ASSERT_EQ(Run(Command("101", PathParam(path), "6978")).status, 0);
  EXPECT_EQ(BatchesOf(fake_, 4).sizes, (std::vector<size_t>{20, 20, 6}));
}

class OledBatchLoopTest : public OledLibraryTest {
 protected:
  void SetUp() override {
    OledLibraryTest::SetUp();
    // 48 × 60 pixels: 5,764 bytes, 100 reports numbered 99 down to 0.
    path_ = WriteTestFile("c100.png", PngFile(48, 60, Gradient(48, 60)));
  }
  std::string path_;
};

TEST_F(OledBatchLoopTest, AnswerNamingAReportInsideTheBatchResendsFromIt) {
  // Matches the batch that begins with number 0x63 = 99 and answers 0x5e = 94. The resent batch
  // begins with 94, so this script no longer applies to it.
  fake_.ScriptReply(FromHex("61 02 63 00 00 00"), Report("61 02 5e 00 00 00 ff aa"));
  ASSERT_EQ(Run(Command("101", PathParam(path_), "6975")).status, 0);
  const Batches b = BatchesOf(fake_, 4);
  // The resend covers 94 to 80, the 15 reports left of the first batch, and does not reach into
  // the next one. Later batches keep their places at 79, 59, 39 and 19.
  EXPECT_EQ(b.sizes, (std::vector<size_t>{20, 15, 20, 20, 20, 20}));
  EXPECT_EQ(b.first, (std::vector<uint32_t>{99, 94, 79, 59, 39, 19}));
  EXPECT_EQ(Hex(fake_.SentReports().back()), Hex(Report("61 03 00 00")));
}

TEST_F(OledBatchLoopTest, RetryCounterStartsAgainAfterASwitch) {
  // The batch from 94 fails twice more with its own number: five sends, still a success.
  fake_.ScriptReply(FromHex("61 02 63 00 00 00"), Report("61 02 5e 00 00 00 ff"));
  fake_.ScriptReply(FromHex("61 02 5e 00 00 00"), Report("61 02 5e 00 00 00 00 aa"));
  EXPECT_EQ(Run(Command("101", PathParam(path_), "6975")).status, 1);
  const Batches b = BatchesOf(fake_, 4);
  // Moving from 99 to 94 does not use up a try of the new batch: 94 goes out three times, is
  // answered with its own number each time, and then the upload ends with status 1.
  EXPECT_EQ(b.first, (std::vector<uint32_t>{99, 94, 94, 94}));
}

struct FailingBatch {
  const char* name;
  std::string reply;
};

// GoogleTest finds this by its name and prints the case name in messages instead of the raw bytes
// of the struct.
void PrintTo(const FailingBatch& c, std::ostream* os) { *os << c.name; }

// Joins the fixture that prepares the 100-report picture with the parameter access that GetParam
// needs.
class OledBatchFailureTest : public OledBatchLoopTest,
                             public ::testing::WithParamInterface<FailingBatch> {};

TEST_P(OledBatchFailureTest, ThreeFailedTriesEndTheUploadWithoutEndReport) {
  // The script stays in force, so all three tries of the batch get the same answer.
  fake_.ScriptReply(FromHex("61 02 63 00 00 00"), Report(GetParam().reply));
  auto outcome = Run(Command("101", PathParam(path_), "6975"));
  EXPECT_EQ(outcome.status, 1);
  const Batches b = BatchesOf(fake_, 4);
  EXPECT_EQ(b.first, (std::vector<uint32_t>{99, 99, 99}));
  // One start report and three times the same 20 data reports; a 62nd report would be an end
  // report or a further try. The start report's 0x64 is the announced count of 100.
  EXPECT_EQ(fake_.SentReports().size(), 1u + 3u * 20u);
  EXPECT_EQ(Hex(fake_.SentReports().front()), Hex(Report("61 01 00 00 64 00 00 00")));
}

// A restart needs a number inside the batch and below its first one, 99. These replies name 99
// itself, 100, a report of a later batch, or no number at all, and each counts as a failed try.
INSTANTIATE_TEST_SUITE_P(
    Replies, OledBatchFailureTest,
    ::testing::Values(FailingBatch{"SameNumber", "61 02 63 00 00 00 ff aa"},
                      FailingBatch{"BiggerNumber", "61 02 64 00 00 00 ff"},
                      // 10 lies past the batch's last report (80): never sent, so not a restart.
                      FailingBatch{"NumberOfAReportNotYetSent", "61 02 0a 00 00 00 00 aa"},
                      FailingBatch{"DeviceFailureAnswer", "ff aa"},
                      FailingBatch{"OtherAnswer", "61 03"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OledLibraryTest, GreyDataReportFailingThreeTimesEndsTheUpload) {
  const std::string path = WriteTestFile("wb2.png", PngFile(2, 1, {{255, 255, 255, 255}, {0, 0, 0, 255}}));
  fake_.ScriptReply(FromHex("61 02"), Report("ff aa"));
  EXPECT_EQ(Run(Command("101", PathParam(path), "6787")).status, 1);
  // One start report and three tries of the single data report. The last one recorded is still the
  // data report, so no end report followed.
  EXPECT_EQ(fake_.SentReports().size(), 4u);
  EXPECT_EQ(Hex(fake_.SentReports().back()), Hex(Report("61 02 00 00 01 00 e8 03 0f")));
}

TEST_F(OledLibraryTest, StartReportWithoutReplySendsNothingMore) {
  const std::string path = WriteTestFile("wb3.png", PngFile(2, 1, {{255, 255, 255, 255}, {0, 0, 0, 255}}));
  // The start report gets an HTTP error instead of a device answer. It is not tried again, unlike
  // a data report.
  fake_.ScriptStatus(FromHex("61 01"), 500, "{\"error\":\"x\"}");
  EXPECT_EQ(Run(Command("101", PathParam(path), "6787")).status, 1);
  EXPECT_EQ(fake_.SentReports().size(), 1u);
}

TEST_F(OledLibraryTest, PicturesThatCannotBeUsedSendNothing) {
  const std::string text = WriteTestFile("not-a-picture.png", {'h', 'i'});
  // A valid picture, so the last two commands below can fail on the model alone.
  const std::string good = WriteTestFile("ok.png", PngFile(2, 1, std::vector<Colour>(2)));
  const std::vector<std::string> commands = {
      Command("101", PathParam(text), "6787"),
      Command("101", PathParam("/no/such/picture.png"), "6975"),
      Command("101", PathParam(TestHome()), "6787"),
      Command("101", PathParam("/dev/zero"), "6975"),
      Command("101", PathParam(""), "6787"),
      Command("101", PathParam(good), "9999"),  // not in the catalogue
      Command("101", PathParam(good), "7204"),  // a model without this display
  };
  for (const auto& c : commands) {
    EXPECT_EQ(Run(c).status, 1) << c;
  }
  // Checks requests of any kind, not just sent reports: the picture and the model are refused
  // before the service is contacted.
  EXPECT_TRUE(fake_.Requests().empty());
}

// A display shows pictures up to its own size, and an upload stays within 65,535 reports; what
// either refuses sends nothing (the colour display would otherwise take any size).
TEST_F(OledLibraryTest, PicturesBeyondTheDisplayOrTheReportBudgetSendNothing) {
  const std::vector<Colour> palette = {{0, 0, 0}, {255, 255, 255}};
  // One pixel in the file, but each frame is sent as the whole 136 × 97 canvas of 26,384 bytes.
  // With the 292-byte header, 145 frames make 3,825,972 bytes, which at 58 a report is 65,966
  // reports; 144 frames would need 65,511 and fit.
  GifTestFrame dot;
  dot.width = dot.height = 1;
  dot.indices = {1};
  const struct {
    const char* name;
    std::string path;
    std::string pid;
    bool sent;
  } cases[] = {
      {"ColourOneColumnWider", WriteTestFile("c137.png", PngFile(137, 97, Gradient(137, 97))), "6975", false},
      {"ColourOneRowTaller", WriteTestFile("c98.png", PngFile(136, 98, Gradient(136, 98))), "6975", false},
      {"GreyOneColumnWider", WriteTestFile("g209.png", PngFile(209, 64, Gradient(209, 64))), "6787", false},
      {"ColourGifBeyondBudget",
       WriteTestFile("c145.gif", GifFile(136, 97, palette, std::vector<GifTestFrame>(145, dot))), "6975", false},
      {"ColourDisplaySize", WriteTestFile("c136.png", PngFile(136, 97, Gradient(136, 97))), "6975", true},
      {"GreyDisplaySize", WriteTestFile("g208.png", PngFile(208, 64, Gradient(208, 64))), "6787", true},
  };
  for (const auto& c : cases) {
    fake_.Clear();
    // The last two cases have exactly the display's size, so they show that the limit itself is
    // still accepted.
    EXPECT_EQ(Run(Command("101", PathParam(c.path), c.pid)).status, c.sent ? 0 : 1) << c.name;
    EXPECT_EQ(fake_.Requests().empty(), !c.sent) << c.name;
  }
}

TEST_F(OledLibraryTest, SimpleDisplaySettings) {
  struct Case {
    std::string key, params, report;
  };
  // The value from the XML lands in byte 4, and the switch of key 110 in byte 5. Keys 110 and 111
  // share the first byte 6a and differ in the second.
  const Case cases[] = {
      {"100", "<preload_animation>2</preload_animation>", "61 00 00 00 02"},
      {"104", "<brightness>5</brightness>", "68 00 00 00 05"},
      {"105", "<switch>1</switch>", "69 00 00 00 01"},
      {"110", "<amoled_index>3</amoled_index><switch>1</switch>", "6a 00 00 00 03 01"},
      {"111", "<amoled_index>2</amoled_index>", "6a 01 00 00 02"},
      {"112", "<kpm_switch>1</kpm_switch>", "6b 00 00 00 01"},
  };
  for (const Case& c : cases) {
    fake_.Clear();
    auto outcome = Run(Command(c.key, c.params, "6787"));
    EXPECT_EQ(outcome.status, 0) << c.key;
    EXPECT_EQ(outcome.reply, std::optional<std::string>("true"));
    EXPECT_EQ(SentHex(), std::vector<std::string>{Hex(Report(c.report))}) << c.key;
  }
  fake_.Clear();
  // Key 106 is accepted and answered with true although nothing goes to the device.
  EXPECT_EQ(Run(Command("106", "<notification_switch>1</notification_switch>", "6787")).reply,
            std::optional<std::string>("true"));
  EXPECT_TRUE(fake_.Requests().empty());
  // A setting succeeds only if the device does not answer with ff, so the same kind of command now
  // returns status 1.
  fake_.ScriptReply(FromHex("68 00"), Report("ff aa"));
  EXPECT_EQ(Run(Command("104", "<brightness>1</brightness>", "6787")).status, 1);
}

// The text goes into the XML as it stands, so callers pass percent escapes themselves and must
// avoid characters that XML reserves.
std::string BannerParams(const std::string& text, int index, int direction, int style,
                         int size = 20) {
  return "<banner_index>" + std::to_string(index) + "</banner_index><direction>" +
         std::to_string(direction) + "</direction><font_style>" + std::to_string(style) +
         "</font_style><font_size>" + std::to_string(size) +
         "</font_size><font_name>DejaVu Sans</font_name><font_content>" + text + "</font_content>";
}

TEST_F(OledLibraryTest, GreyBannerHeaderAndReports) {
  ASSERT_EQ(Run(Command("102", BannerParams("Hi", 1, 1, 0), "6787")).status, 0);
  const auto sent = fake_.SentReports();
  // 208 × 46 pixels: 4,784 bytes, 80 reports.
  ASSERT_EQ(sent.size(), 82u);
  // After index and direction come the width d0 00 = 208, the height 2e 00 = 46 and the report
  // count 50 00 = 80. Two pixels share a byte, hence 208 × 46 / 2 = 4,784 bytes, at 60 a report.
  EXPECT_EQ(Hex(sent[0]), Hex(Report("62 00 00 00 01 01 d0 00 2e 00 50 00")));
  for (size_t i = 0; i < 80; ++i) {
    EXPECT_EQ(sent[1 + i][0], 0x62);
    EXPECT_EQ(sent[1 + i][1], 0x01);
    EXPECT_EQ(sent[1 + i][2] | sent[1 + i][3] << 8, static_cast<int>(79 - i));
  }
  EXPECT_EQ(Hex(sent.back()), Hex(Report("62 02 00 00")));
  for (const Send& s : Sends(fake_)) EXPECT_FALSE(s.list);
}

TEST_F(OledLibraryTest, ColourBannerHeaderAndBatches) {
  ASSERT_EQ(Run(Command("102", BannerParams("Hi", 255, 0, 0), "6975")).status, 0);
  const auto sent = fake_.SentReports();
  // One page of 136 × 97: 26,384 bytes, 440 reports in 22 batches.
  ASSERT_EQ(sent.size(), 442u);
  // Width 88 00 is 136, height 61 00 is 97, b8 01 is the count 440, and the last byte is the
  // number of pages.
  EXPECT_EQ(Hex(sent[0]), Hex(Report("62 00 00 00 ff 00 88 00 61 00 b8 01 01")));
  const Batches b = BatchesOf(fake_, 2);
  // 440 reports divide evenly into 22 batches of 20, so the last batch is full and begins at 19.
  EXPECT_EQ(b.sizes, std::vector<size_t>(22, 20));
  EXPECT_EQ(b.first.front(), 439u);
  EXPECT_EQ(b.first.back(), 19u);
  EXPECT_EQ(Hex(sent.back()), Hex(Report("62 02 00 00")));
}

TEST_F(OledLibraryTest, BannerStylesAndEscapedText) {
  auto data_of = [&](const std::string& params) {
    fake_.Clear();
    EXPECT_EQ(Run(Command("102", params, "6787")).status, 0) << params;
    auto sent = fake_.SentReports();
    // Leaves out the start report, so the comparisons below are about the rendered pixels.
    return std::vector<Bytes>(sent.begin() + 1, sent.end());
  };
  const auto plain = data_of(BannerParams("Hi!", 1, 1, 0));
  EXPECT_EQ(data_of(BannerParams("Hi!", 1, 1, 3)), plain);  // not one style: none
  // Percent escapes are decoded before drawing: %21 is the exclamation mark.
  EXPECT_EQ(data_of(BannerParams("Hi%21", 1, 1, 0)), plain);
  EXPECT_NE(data_of(BannerParams("Hi!", 1, 1, 1)), plain);
  // A plus sign is drawn as a plus; only %20 stands for a space, unlike in form encoding.
  EXPECT_NE(data_of(BannerParams("Hi+", 1, 1, 0)), data_of(BannerParams("Hi%20", 1, 1, 0)));

  fake_.Clear();
  // zz is not a hexadecimal number, so the command fails instead of drawing the text as written.
  EXPECT_EQ(Run(Command("102", BannerParams("Hi%zz", 1, 1, 0), "6787")).status, 1);
  EXPECT_EQ(Run(Command("102", BannerParams("Hi", 1, 1, 0), "9999")).status, 1);
  EXPECT_EQ(Run(Command("102", BannerParams("Hi", 1, 1, 0), "7204")).status, 1);
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST(OledExportTest, TextRendererIsExportedWithCallerOwnedData) {
  using Wapper = void (*)(TextImage*, const char*, const char*, int32_t, int, int, int, int, SizeLimits);
  auto wapper = reinterpret_cast<Wapper>(dlsym(KeyboardLibrary().handle(), "CreateImageWithTextWapper"));
  ASSERT_NE(wapper, nullptr);
  ASSERT_NE(dlsym(KeyboardLibrary().handle(), "CreateImageWithText"), nullptr);
  TextImage image{};
  wapper(&image, "DejaVu Sans", "12345678", 15, 0, 0, 0, 0, SizeLimits{208, 1046, 46, 46});
  ASSERT_NE(image.data, nullptr);
  EXPECT_EQ(image.height, 46);
  EXPECT_EQ(image.width, 208);
  // Four bytes a pixel give 38,272, and 122 bytes stand before them, 38,394 in all.
  EXPECT_EQ(image.length, 122 + 208 * 46 * 4);
  EXPECT_EQ(image.data[0], 'B');
  // The caller owns the pixel buffer and releases it with free, so the library must have allocated
  // it with the matching C allocator.
  std::free(image.data);
}

}  // namespace
}  // namespace vesk::testing
