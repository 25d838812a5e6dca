/*
 * Checks the file panel from the request text to the reply text: decoding the JSON, turning it
 * into a chooser set-up, building the reply for a chosen path, and picking the folder the chooser
 * starts in. The decoding and set-up tests are tables that call the functions directly. The reply
 * tests share a fixture with a private folder and a logger whose lines can be read back. The
 * controller tests join the steps, with a fake chooser that holds the completion until the test
 * answers, so a request can be caught while still open.
 */
#include "FDUIService/Utils/FilePanel.h"

#include <clocale>
#include <filesystem>

#include <QImage>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SharedLibrary/tests/recording_log.h"
#include "platform/process/runner.h"
#include "qyx/percent_encoding.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

using nlohmann::json;
using vesk::shared::test::RecordingLogger;
using vesk::shared::test::RecordingWriter;

// One row of the decoding table. The file type and names are compared only when ok is true, so
// refused rows leave them empty.
struct RequestCase {
  const char* what;
  std::string body;
  bool ok;
  std::optional<std::int64_t> fileType;
  std::vector<std::string> names;
};

TEST(FilePanelRequestTest, DecodingTable) {
  // The fields differ in strictness. A mode or type code of the wrong JSON type refuses the
  // request, while names of the wrong type merely count as none. The last two rows are valid JSON
  // refused for their measure: one is longer than kMaxRequestSize, because the wrapping comes on
  // top of that many letters, the other nests 5000 arrays.
  const RequestCase cases[] = {
      {"folder", R"({"Mode":"21"})", true, std::nullopt, {}},
      {"file with code and names", R"({"Mode":"13","FileType":7,"FileTypeName":".png_.jpg"})", true, 7, {".png", ".jpg"}},
      {"names not text are none", R"({"Mode":"13","FileType":7,"FileTypeName":5})", true, 7, {}},
      {"null code is absent", R"({"Mode":"13","FileType":null})", true, std::nullopt, {}},
      {"other keys ignored", R"({"Mode":"12","Other":[1,2]})", true, std::nullopt, {}},
      {"mode as number", R"({"Mode":21})", false, std::nullopt, {}},
      {"mode missing", R"({"FileType":1})", false, std::nullopt, {}},
      {"mode null", R"({"Mode":null})", false, std::nullopt, {}},
      {"code as text", R"({"Mode":"13","FileType":"7"})", false, std::nullopt, {}},
      {"code as fraction", R"({"Mode":"13","FileType":7.5})", false, std::nullopt, {}},
      {"not an object", R"(["Mode","21"])", false, std::nullopt, {}},
      {"not JSON", "Mode=21", false, std::nullopt, {}},
      {"truncated", R"({"Mode":"2)", false, std::nullopt, {}},
      {"empty", "", false, std::nullopt, {}},
      {"too long", R"({"Mode":"21","x":")" + std::string(kMaxRequestSize, 'a') + R"("})", false, std::nullopt, {}},
      {"too deep", R"({"Mode":"21","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}", false,
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto request = parseFilePanelRequest(c.body);
    ASSERT_EQ(request.ok(), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(request->fileType, c.fileType) << c.what;
    EXPECT_EQ(request->fileTypeNames, c.names) << c.what;
  }
}

// Runs decoding and set-up in a row with the real extension lookup, so the MIME types in the table
// below are what that lookup returns.
std::variant<PanelSetup, InvalidMode> Configure(const std::string& body) {
  auto request = parseFilePanelRequest(body);
  EXPECT_TRUE(request.ok()) << body;
  return configurePanel(*request, &mimeTypeForExtension);
}

TEST(FilePanelRequestTest, SetUpTable) {
  // Codes 1 to 5 select fixed type lists, and 7 takes the extensions from the names. Codes 6, -1
  // and the largest unsigned 64-bit number are accepted but give an empty list. Names are split at
  // underscores and lose their dots, so "p.n.g" becomes png. Of the six pieces in the last row
  // only png and gif yield a type; the others are dropped without failing the request.
  const struct {
    std::string body;
    ChooserKind kind;
    StartFolder start;
    std::vector<std::string> types;
  } cases[] = {
      {R"({"Mode":"21"})", ChooserKind::folder, StartFolder::documents, {}},
      {R"({"Mode":"12","FileType":1})", ChooserKind::file, StartFolder::applications, {}},
      {R"({"Mode":"13"})", ChooserKind::file, StartFolder::documents, {}},
      {R"({"Mode":"13","FileType":1})", ChooserKind::file, StartFolder::documents, {"image/jpeg"}},
      {R"({"Mode":"13","FileType":2})", ChooserKind::file, StartFolder::documents, {"image/gif"}},
      {R"({"Mode":"13","FileType":3})", ChooserKind::file, StartFolder::documents, {"image/gif", "image/jpeg"}},
      {R"({"Mode":"13","FileType":4})", ChooserKind::file, StartFolder::documents, {"image/jpeg", "image/png"}},
      {R"({"Mode":"13","FileType":5})", ChooserKind::file, StartFolder::documents,
       {"image/jpeg", "image/png", "image/gif"}},
      {R"({"Mode":"13","FileType":6})", ChooserKind::file, StartFolder::documents, {}},
      {R"({"Mode":"13","FileType":-1})", ChooserKind::file, StartFolder::documents, {}},
      {R"({"Mode":"13","FileType":18446744073709551615})", ChooserKind::file, StartFolder::documents, {}},
      {R"({"Mode":"13","FileType":7,"FileTypeName":".png_.jpg"})", ChooserKind::file, StartFolder::documents,
       {"image/png", "image/jpeg"}},
      {R"({"Mode":"13","FileType":7,"FileTypeName":"p.n.g"})", ChooserKind::file, StartFolder::documents,
       {"image/png"}},
      {R"({"Mode":"13","FileType":7})", ChooserKind::file, StartFolder::documents, {}},
      {R"({"Mode":"13","FileType":7,"FileTypeName":""})", ChooserKind::file, StartFolder::documents, {}},
      {R"({"Mode":"13","FileType":7,"FileTypeName":"png_*_../x_nosuchext_abcdefghijklmnopq_gif"})",
       ChooserKind::file, StartFolder::documents, {"image/png", "image/gif"}},
  };
  for (const auto& c : cases) {
    const auto configured = Configure(c.body);
    ASSERT_TRUE(std::holds_alternative<PanelSetup>(configured)) << c.body;
    const auto& setup = std::get<PanelSetup>(configured);
    EXPECT_EQ(setup.kind, c.kind) << c.body;
    EXPECT_EQ(setup.start, c.start) << c.body;
    // The lists are compared in order: code 3 gives gif before jpeg, while code 5 gives jpeg, png,
    // gif.
    EXPECT_EQ(setup.allowedTypes, c.types) << c.body;
  }
}

TEST(FilePanelRequestTest, UnknownModeIsAnError) {
  // These modes decode well, being text, and fail only in the set-up. The match is exact: "2l"
  // ends in a letter, and the space in " 21" is not trimmed.
  for (const char* mode : {"99", "", "2l", " 21"}) {
    const auto configured = Configure(json{{"Mode", mode}}.dump());
    ASSERT_TRUE(std::holds_alternative<InvalidMode>(configured)) << mode;
    const auto& error = std::get<InvalidMode>(configured);
    EXPECT_EQ(error.domain, "Invalid mode");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.mode, mode);
  }
}

class FilePanelReplyTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& path, const std::string& mode) { return makeReply(path, mode, *log_); }
  // The path is the same on each call, so a second image in one test replaces the first.
  std::string WriteImage(int width, int height) {
    const std::string path = dir_.path() + "/picture.png";
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
    return path;
  }

  qyx::testing::TempDir dir_;
  // lines_ stands before log_ because members are initialised in this order and the logger is
  // built on the writer.
  std::shared_ptr<RecordingWriter> lines_ = std::make_shared<RecordingWriter>();
  std::unique_ptr<vesk::shared::VESKLog> log_ = RecordingLogger(lines_, log_);
};

TEST_F(FilePanelReplyTest, FolderReply) {
  const std::string reply = Make("/tmp/x/My Pics", "21");
  EXPECT_EQ(json::parse(reply), json::parse(R"({"ID":"14","Parameter_1":"/tmp/x/My%20Pics","Parameter_2":"true"})"));
  // Comparing parsed JSON ignores spacing. The path's own space is written as %20, so a space left
  // in the raw text could only come from formatting.
  EXPECT_EQ(reply.find(' '), std::string::npos) << "compact: " << reply;
}

TEST_F(FilePanelReplyTest, ApplicationReplyCarriesTheSize) {
  // The size is reported as text, "1234" for the 1234 bytes written here. The name holds a space,
  // so the path must come back encoded.
  const std::string path = dir_.path() + "/an app.desktop";
  qyx::testing::WriteFile(path, std::string(1234, 'x'));
  EXPECT_EQ(json::parse(Make(path, "12")), json({{"ID", "8"},
                                                {"Parameter_1", qyx::PercentEncode(path, qyx::kUrlPathKept)},
                                                {"Parameter_2", "1234"},
                                                {"Parameter_3", "true"}}));
}

// Compiles the German locale into a private folder when the machine has none built.
bool UseGermanNumbers(const std::string& folder, std::optional<qyx::testing::ScopedEnv>& locpath) {
  // An installed locale is used as it is. Otherwise localedef builds one in the given folder,
  // which setlocale finds through LOCPATH. The variable is handed out through locpath so that it
  // stays set for as long as the caller keeps that object.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8")) return true;
  platform::process::RunRequest request;
  request.argv = {"localedef", "-i", "de_DE", "-f", "UTF-8", folder + "/de_DE.UTF-8"};
  request.limit = std::chrono::seconds(60);
  const auto run = platform::process::SystemRunner()->Run(request);
  if (!run.ok() || run->exit_code > 1) return false;  // 1: built, with warnings
  locpath.emplace("LOCPATH", folder);
  return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST_F(FilePanelReplyTest, ImageReplyWithThreeDecimalsInEveryLocale) {
  const std::string path = WriteImage(1920, 1080);
  // The height comes before the width: 1080 in Parameter_3 and 1920 in Parameter_4, both as text
  // with three decimals.
  const json expected = {{"ID", "9"},           {"Parameter_1", qyx::PercentEncode(path, qyx::kUrlPathKept)},
                         {"Parameter_2", std::to_string(std::filesystem::file_size(path))},
                         {"Parameter_3", "1080.000"}, {"Parameter_4", "1920.000"},
                         {"Parameter_5", "true"}};
  EXPECT_EQ(json::parse(Make(path, "13")), expected);

  std::optional<qyx::testing::ScopedEnv> locpath;
  if (!UseGermanNumbers(dir_.path(), locpath)) QYX_SKIP_OR_FAIL("the de_DE locale cannot be built (localedef)");
  char probe[16];
  // This shows that C formatting now writes a decimal comma. Without it, the second pass could
  // succeed simply because the locale was still the old one.
  std::snprintf(probe, sizeof probe, "%.3f", 1.5);
  EXPECT_STREQ(probe, "1,500") << "the locale switch did not take";
  const std::string reply = Make(path, "13");
  // The locale is process-wide, so it goes back to C before the check, ahead of the tests that
  // follow.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(json::parse(reply), expected);
}

TEST_F(FilePanelReplyTest, NotAnImageAndUnreadableSize) {
  const std::string text = dir_.path() + "/notes.png";
  qyx::testing::WriteFile(text, "not a picture");
  const json reply = json::parse(Make(text, "13"));
  // The size is still reported for a file that is no image: "not a picture" has 13 bytes. Only the
  // picture's measures fall back to zero.
  EXPECT_EQ(reply["Parameter_2"], "13");
  EXPECT_EQ(reply["Parameter_3"], "0.000");
  EXPECT_EQ(reply["Parameter_4"], "0.000");

  // A missing file still gets a reply, with size 0, and the reason goes to the log as an error.
  const json gone = json::parse(Make(dir_.path() + "/gone.png", "13"));
  EXPECT_EQ(gone["Parameter_2"], "0");
  EXPECT_EQ(gone["Parameter_3"], "0.000");
  vesk::shared::VESKLog::flush();
  EXPECT_TRUE(lines_->waitForLineContaining("ERR"));
  EXPECT_TRUE(lines_->waitForLineContaining("Error getting file size: No such file or directory"));
}

TEST_F(FilePanelReplyTest, PathsAreWrittenAsUrlPaths) {
  EXPECT_EQ(json::parse(Make("/Users/me/My Pics/a.png", "21"))["Parameter_1"], "/Users/me/My%20Pics/a.png");
  // Slashes and the apostrophe stay as they are. The quote becomes %22, the backslash %5C, the
  // percent sign %25, and é its two UTF-8 bytes %C3%A9. The question mark and hash are encoded
  // too, since in a URL they would end the path.
  EXPECT_EQ(json::parse(Make("/a'b\"c\\d%e/é?#", "21"))["Parameter_1"], "/a'b%22c%5Cd%25e/%C3%A9%3F%23");
  EXPECT_EQ(Make("/x", "99"), "{}");
}

// The chooser stand-in: keeps the set-up and the completion until the test answers.
class FakeChooser final : public FileChooser {
 public:
  void open(const PanelSetup& setup, Done done) override {
    setups.push_back(setup);
    pending = std::move(done);
  }
  // The completion is moved out and pending cleared before the call, so a completion that opens
  // the chooser again would not have its new one wiped afterwards.
  void answer(std::optional<std::string> path) {
    auto done = std::move(pending);
    pending = nullptr;
    done(std::move(path));
  }
  std::vector<PanelSetup> setups;
  Done pending;
};

TEST_F(FilePanelReplyTest, ControllerOpensOneChooserAtATime) {
  auto chooser = std::make_shared<FakeChooser>();
  FilePanelController controller(chooser, *log_);
  std::vector<std::string> replies;
  const auto reply = [&replies](std::string text) { replies.push_back(std::move(text)); };

  // Neither an unknown mode nor broken text may reach the chooser. That setups stays empty shows
  // both were stopped before it.
  EXPECT_FALSE(controller.handleRequest(R"({"Mode":"99"})", reply));
  EXPECT_FALSE(controller.handleRequest("garbage", reply));
  EXPECT_TRUE(chooser->setups.empty());

  ASSERT_TRUE(controller.handleRequest(R"({"Mode":"21"})", reply));
  EXPECT_FALSE(controller.handleRequest(R"({"Mode":"12"})", reply)) << "a second chooser opened";
  ASSERT_EQ(chooser->setups.size(), 1u);
  // Cancelling sends no reply, but it ends the open request: the same request is accepted again
  // right after.
  chooser->answer(std::nullopt);
  EXPECT_TRUE(replies.empty()) << "a cancelled chooser answered";

  ASSERT_TRUE(controller.handleRequest(R"({"Mode":"21"})", reply));
  chooser->answer("/tmp/x/My Pics");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(json::parse(replies[0])["Parameter_1"], "/tmp/x/My%20Pics");
  vesk::shared::VESKLog::flush();
  EXPECT_TRUE(lines_->waitForLineContaining("Support Mode: 21"));
  EXPECT_TRUE(lines_->waitForLineContaining("Selected file path: /tmp/x/My%20Pics"));
}

TEST_F(FilePanelReplyTest, ControllerRefusesAFileOfAnotherType) {
  auto chooser = std::make_shared<FakeChooser>();
  FilePanelController controller(chooser, *log_);
  std::vector<std::string> replies;
  const auto reply = [&replies](std::string text) { replies.push_back(std::move(text)); };
  // Code 3 allows gif and jpeg. A png is refused whether it is missing on disk or a real image,
  // while b.JPG passes although no such file exists and its extension is in capitals. Each refusal
  // also ends its request, or the next one would not be accepted.
  ASSERT_TRUE(controller.handleRequest(R"({"Mode":"13","FileType":3})", reply));
  chooser->answer(dir_.path() + "/a.png");
  EXPECT_TRUE(replies.empty());
  ASSERT_TRUE(controller.handleRequest(R"({"Mode":"13","FileType":3})", reply));
  chooser->answer(WriteImage(4, 3));
  EXPECT_TRUE(replies.empty()) << "a png passed a gif/jpeg chooser";
  ASSERT_TRUE(controller.handleRequest(R"({"Mode":"13","FileType":3})", reply));
  chooser->answer(dir_.path() + "/b.JPG");
  EXPECT_EQ(replies.size(), 1u);
}

TEST(ChooserStartFolderTest, DocumentsElseHomeNeverTheWorkingFolder) {
  qyx::testing::TempHome home("fdui-chooser");
  const QString homePath = QString::fromStdString(home.path());
  // No Documents folder (a fresh account, or one whose XDG folders were never made).
  EXPECT_EQ(chooserStartFolder(StartFolder::documents), homePath);
  std::filesystem::create_directories(home.path() + "/Documents");
  EXPECT_EQ(chooserStartFolder(StartFolder::documents), homePath + "/Documents");
  // The folder user-dirs.dirs names, when it exists.
  qyx::testing::WriteFile(home.path() + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  // Papers does not exist yet, so the result is the home folder, even though Documents is there. A
  // configured folder replaces the default name, and the fallback from it is home.
  EXPECT_EQ(chooserStartFolder(StartFolder::documents), homePath);
  std::filesystem::create_directories(home.path() + "/Papers");
  EXPECT_EQ(chooserStartFolder(StartFolder::documents), homePath + "/Papers");

  // This path lies outside the temporary home, so the expected value depends on whether the
  // machine has that folder.
  const QString applications = chooserStartFolder(StartFolder::applications);
  EXPECT_EQ(applications, std::filesystem::is_directory("/usr/share/applications")
                              ? QStringLiteral("/usr/share/applications")
                              : homePath);
}

}  // namespace
}  // namespace fdui
