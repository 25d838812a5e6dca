// The log export on fixture trees: what the archive holds, what it must never hold, and that the
// temporary folder goes and an old archive survives every failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FDUIService/Utils/GenerateLogHelper.h"
#include "FDUIService/Utils/LogExporter.h"
#include "SharedLibrary/Logger/VESKLog.h"
#include "platform/desktop/testing/qt_wait.h"
#include "tests/support/process.h"
#include "tests/support/skip.h"
#include "tests/support/temp_home.h"

namespace fdui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::desktop::testing::SpinUntil;
using qyx::testing::ReadFile;
using qyx::testing::ScopedEnv;
using qyx::testing::TempDir;
using qyx::testing::TempHome;
using qyx::testing::WriteFile;

// Stands in the fixture's .ssh/id_rsa, outside both exported folders. Finding this text in an
// archive means the export read something it must not.
constexpr const char* kSecret = "PRIVATE KEY MATERIAL";
// The name for FixtureTime in Berlin. It serves as the proposed name, as the top folder inside the
// archive and, with .zip added, as the target file.
constexpr const char* kName = "Ferrodock Zidi_logs_2024-03-05_14-07-09";

// 2024-03-05 14:07:09 in Berlin (CET, UTC+1).
std::chrono::system_clock::time_point FixtureTime() {
  using namespace std::chrono;
  // The moment is given in UTC: 13:07:09 plus one hour is the 14-07-09 in kName.
  return sys_days{year{2024} / 3 / 5} + 13h + 7min + 9s;
}

// The lock lets log lines arrive on another thread while a test reads them. For the same reason
// lines() returns a copy rather than a reference.
class LineWriter final : public vesk::shared::Writer {
 public:
  void write(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The dialog: answers with a path (or cancels), after an optional action of the test.
class FakeDialog final : public SaveLocationDialog {
 public:
  // The answer normally comes before ask() returns. With hold set, the completion is kept instead,
  // which leaves the dialog open until the test calls it.
  void ask(const QString& proposedName, Done done) override {
    proposed.push_back(proposedName.toStdString());
    if (beforeAnswer) beforeAnswer();
    if (hold) {
      held = std::move(done);
      return;
    }
    done(answer ? std::optional<QString>(QString::fromStdString(*answer)) : std::nullopt);
  }
  std::optional<std::string> answer;
  std::function<void()> beforeAnswer;
  bool hold = false;
  Done held;
  std::vector<std::string> proposed;
};

// A folder is an entry too: its name ends in a slash and its data is empty. stored means the entry
// was put in uncompressed.
struct Entry {
  std::string name;
  bool stored = false;
  std::string data;
};

std::vector<Entry> ReadArchive(const std::string& path) {
  std::vector<Entry> entries;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  // The function returns a value, so it cannot use ASSERT. It records the failure and returns no
  // entries, which then fails the caller's own checks as well.
  if (archive == nullptr) {
    ADD_FAILURE() << "not a ZIP archive: " << path << " (" << error << ")";
    return entries;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    Entry entry{st.name, st.comp_method == ZIP_CM_STORE, {}};
    if (zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
      entry.data.resize(st.size);
      const zip_int64_t n = zip_fread(file, entry.data.data(), st.size);
      // Cut to the bytes actually read. After a failed or short read the data is shorter than the
      // source, so a comparison fails instead of meeting zero bytes.
      entry.data.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      zip_fclose(file);
    }
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

// A set hides duplicates, which is why the fixture test also compares the plain number of entries.
std::set<std::string> Names(const std::vector<Entry>& entries) {
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.name);
  return names;
}

std::vector<std::string> FolderContents(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  // Hidden files are included, which lets a stray dot file show up too.
  std::sort(names.begin(), names.end());
  return names;
}

// The value goes in as raw JSON, so a case can pass a number as well as text; paths go through
// JsonText first. Four backslashes here are two in the file and one in the decoded key.
std::string ConfigWithDiagnosis(const std::string& value) {
  return std::string("{\"hkey_local_machine\\\\software\\\\vesk\\\\ferrodock diagnosis\": ") + value + "}";
}

// Escapes quotes and backslashes, which is enough for the paths used here. Control characters are
// not handled, so the case with a NUL writes its JSON itself.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds a home with a VESK folder, the diagnosis folder inside it, an application log folder
// beside it and a private key outside both. The temporary folder, the time zone, the clock, the
// dialog and the log all belong to the fixture, so a test can check the archive and also what was
// left behind.
class LogExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(vesk() + "/config.json", ConfigWithDiagnosis(JsonText(vesk() + "/FERRODOCK Diagnosis")));
    WriteFile(vesk() + "/.hidden", "hidden\n");
    WriteFile(vesk() + "/FERRODOCK Diagnosis/d.log", "diagnosis line\n");
    // The two lock files lie in the VESK folder but must stay out of the archive. The exact list
    // of entries in the first test would show them.
    WriteFile(vesk() + "/config.json.lock", "");
    WriteFile(vesk() + "/qyx-service.lock", "");
    WriteFile(zidi() + "/com.vesk.fdgearmac.ui.log", "ui line\n");
    WriteFile(home_.path() + "/.ssh/id_rsa", kSecret);
    // TMPDIR points at this empty folder of its own, so anything an export leaves behind is easy
    // to see.
    fs::create_directories(tmp_.path() + "/t");
  }

  std::string vesk() const { return home_.DataHome() + "/VESK"; }
  std::string zidi() const { return home_.DataHome() + "/Ferrodock Zidi"; }
  std::string target() const { return out_.path() + "/" + kName + ".zip"; }

  // One export through the exporter, to `answer` (nullopt: cancelled). The result: whether it was
  // written and whether it failed.
  std::pair<bool, bool> Export(std::optional<std::string> answer, CopyLimits limits = {}) {
    dialog_.answer = std::move(answer);
    LogExporter::Options options;
    // The clock is fixed, so each export of a test proposes the same name and target() can be
    // known beforehand.
    options.clock = [] { return FixtureTime(); };
    options.limits = limits;
    LogExporter exporter(dialog_, log_, options);
    std::optional<std::pair<bool, bool>> result;
    QObject::connect(&exporter, &LogExporter::finished,
                     [&](bool written, bool failed) { result = std::make_pair(written, failed); });
    exporter.generateLogData();
    // Still true right after the start, because the result arrives only once the event loop runs.
    // The signal is therefore connected before the start and waited for below.
    EXPECT_TRUE(exporter.running());
    EXPECT_TRUE(SpinUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(exporter.running());
    // The log is flushed before returning, so the tests can count its lines at once.
    vesk::shared::VESKLog::flush();
    // Without any result within the wait, the export counts as not written and failed.
    return result.value_or(std::make_pair(false, true));
  }

  std::vector<std::string> Lines(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& line : lines_->lines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  std::vector<std::string> ErrorLines() const { return Lines(" ERR "); }

  // One string rather than a count, so a failed check prints the names of what was left.
  std::string TempEntries() const {
    std::string names;
    for (const auto& n : FolderContents(tmp_.path() + "/t")) names += n + " ";
    return names;
  }

  // Nothing of the private folder reached the archive.
  void ExpectNoSecret(const std::vector<Entry>& entries) {
    // Both the content and the name are checked: an entry could carry the key under another name,
    // as key.log would, or show the key's name without its text.
    for (const auto& e : entries) {
      EXPECT_EQ(e.data.find(kSecret), std::string::npos) << e.name;
      EXPECT_EQ(e.name.find("id_rsa"), std::string::npos) << e.name;
    }
  }

  // The order of these members matters. The folders exist before the variables that point into
  // them, and the variables are put back before the folders go. lines_ likewise comes before log_,
  // whose environment writes to it.
  TempHome home_{"fdui-export"};
  TempDir tmp_{"fdui-export-tmp"};
  TempDir out_{"fdui-export-out"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path() + "/t"};
  ScopedEnv tz_{"TZ", "Europe/Berlin"};
  std::shared_ptr<LineWriter> lines_ = std::make_shared<LineWriter>();
  // Standard output and the file log lead to the same writer, but file logging is reported as not
  // configured. There is no notification center, so logging needs no bus. The function is called
  // on the spot to build the environment.
  vesk::shared::VESKLog log_{std::nullopt, [this] {
                               vesk::shared::VESKLog::Environment env;
                               env.standardOutput = [this] { return std::static_pointer_cast<vesk::shared::Writer>(lines_); };
                               env.file = env.standardOutput;
                               env.fileLoggingConfigured = [] { return false; };
                               env.center = [] { return static_cast<platform::notify::Center*>(nullptr); };
                               env.markerLogger = [this] { return &log_; };
                               return env;
                             }()};
  FakeDialog dialog_;
};

TEST_F(LogExportTest, FixtureTreeGivesExactlyTheEntriesStoredUnderBerlinTimeInAnArabicLocale) {
  // The variable has to be set before setlocale reads it with an empty name. This locale shows
  // whether the digits in the archive name depend on the user's language.
  ScopedEnv lcAll("LC_ALL", "ar_EG.UTF-8");
  if (std::setlocale(LC_ALL, "") == nullptr) QYX_SKIP_OR_FAIL("locale ar_EG.UTF-8 is not installed");
  // A destructor puts the locale back on each way out, including a failed ASSERT or a skip.
  struct RestoreLocale {
    ~RestoreLocale() { std::setlocale(LC_ALL, "C"); }
  } restore;
  ::umask(022);

  auto [written, failed] = Export(target());
  ASSERT_TRUE(written);
  EXPECT_FALSE(failed);
  EXPECT_EQ(dialog_.proposed, std::vector<std::string>{kName});

  const auto entries = ReadArchive(target());
  const std::string n = std::string(kName) + "/";
  EXPECT_EQ(Names(entries), (std::set<std::string>{
                                n,
                                n + "VESK/",
                                n + "VESK/config.json",
                                n + "VESK/.hidden",
                                n + "FERRODOCK Diagnosis/",
                                n + "FERRODOCK Diagnosis/d.log",
                                n + "Ferrodock Zidi/",
                                n + "Ferrodock Zidi/com.vesk.fdgearmac.ui.log",
                            }));
  // Three files in VESK and its diagnosis folder, one application log, and four folders counting
  // the top one: eight entries, none of them twice.
  EXPECT_EQ(entries.size(), 8u);
  const std::string dataHome = home_.DataHome();
  for (const auto& e : entries) {
    EXPECT_TRUE(e.stored) << e.name;
    if (e.name.back() == '/') continue;
    std::string source = e.name.substr(n.size());
    // The diagnosis folder has its own place at the top of the archive but lies inside VESK on
    // disk. So "FERRODOCK Diagnosis/d.log" is compared with "VESK/FERRODOCK Diagnosis/d.log".
    if (source.rfind("FERRODOCK Diagnosis/", 0) == 0) source = "VESK/" + source;
    EXPECT_EQ(e.data, ReadFile(dataHome + "/" + source)) << e.name;
  }

  // An outside reader agrees: every entry "stor", folders drwx------ and files -rw------- for
  // whoever unpacks it, whatever their umask.
  if (::access("/usr/bin/zipinfo", X_OK) != 0) QYX_SKIP_OR_FAIL("zipinfo is not installed (package unzip)");
  auto zipinfo = qyx::testing::Process::Start({"/usr/bin/zipinfo", target()}, std::nullopt,
                                              qyx::testing::Output::kCapture);
  ASSERT_TRUE(zipinfo);
  const std::string listing = zipinfo->ReadAll();
  EXPECT_EQ(zipinfo->Wait(), 0) << listing;
  int stored = 0;
  for (std::size_t at = listing.find(" stor "); at != std::string::npos; at = listing.find(" stor ", at + 1)) ++stored;
  EXPECT_EQ(stored, 8) << listing;
  std::istringstream lines(listing);
  int modes = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" stor ") == std::string::npos) continue;
    ++modes;
    const bool folder = line.back() == '/';
    // The first ten characters of a zipinfo line are the type and the permissions.
    EXPECT_EQ(line.substr(0, 10), folder ? "drwx------" : "-rw-------") << line;
  }
  EXPECT_EQ(modes, 8) << listing;

  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  // With the umask set to 022 above, a file created in the ordinary way would be 0644. The archive
  // is readable by its owner alone because the export sees to it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the archive may be left in the folder, so a partial file written beside it would
  // fail here.
  EXPECT_EQ(FolderContents(out_.path()), std::vector<std::string>{std::string(kName) + ".zip"});
  EXPECT_EQ(TempEntries(), "");
  EXPECT_EQ(Lines("Successfully zipped to " + target()).size(), 1u);
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(LogExportTest, EachFolderGoesOutOnce) {
  // These files put a possible diagnosis folder two levels down with a neighbour beside it, so the
  // test can tell whether just that folder is taken out or the whole of logs.
  WriteFile(vesk() + "/logs/diag/deep.log", "deep line\n");
  WriteFile(vesk() + "/logs/other.log", "other line\n");
  const struct {
    const char* what;
    std::string configured;  // JSON
    std::set<std::string> vesk;      // entries below <name>/VESK/
    std::set<std::string> diagnosis;  // entries of the diagnosis folder's own copy
  } cases[] = {
      {"nested deeper: only that folder leaves the VESK copy", JsonText(vesk() + "/logs/diag"),
       {"", "config.json", ".hidden", "FERRODOCK Diagnosis/", "FERRODOCK Diagnosis/d.log", "logs/", "logs/other.log"},
       {"diag/", "diag/deep.log"}},
      {"refused: it goes out inside the VESK copy", "42",
       {"", "config.json", ".hidden", "FERRODOCK Diagnosis/", "FERRODOCK Diagnosis/d.log", "logs/", "logs/other.log",
        "logs/diag/", "logs/diag/deep.log"},
       {}},
  };
  for (const auto& c : cases) {
    WriteFile(vesk() + "/config.json", ConfigWithDiagnosis(c.configured));
    // The previous archive goes first. Otherwise a case that wrote nothing could pass on the
    // archive of the case before.
    fs::remove(target());
    ASSERT_TRUE(Export(target()).first) << c.what;
    const std::string n = std::string(kName) + "/";
    std::set<std::string> inVesk, rest;
    for (const auto& name : Names(ReadArchive(target()))) {
      if (name.rfind(n + "VESK/", 0) == 0) {
        // The 5 is the length of "VESK/", so the VESK folder itself becomes the empty string in
        // the expected sets. The application logs are left out of both sets, since they do not
        // vary here.
        inVesk.insert(name.substr(n.size() + 5));
      } else if (name != n && name.rfind(n + "Ferrodock Zidi/", 0) != 0) {
        rest.insert(name.substr(n.size()));
      }
    }
    EXPECT_EQ(inVesk, c.vesk) << c.what;
    EXPECT_EQ(rest, c.diagnosis) << c.what;
  }
}

TEST(LogArchiveName, LocalTimeWithAsciiDigits) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  EXPECT_EQ(LogArchiveName(FixtureTime()), kName);
  using namespace std::chrono;
  // Summer time (UTC+2) and the turn of the year in Berlin.
  EXPECT_EQ(LogArchiveName(sys_days{year{2024} / 7 / 1} + 22h + 59min + 59s), "Ferrodock Zidi_logs_2024-07-02_00-59-59");
  // At 23:00:05 UTC on 31 December Berlin is one hour ahead, so day, month and year all change:
  // 2024-01-01_00-00-05.
  EXPECT_EQ(LogArchiveName(sys_days{year{2023} / 12 / 31} + 23h + 5s), "Ferrodock Zidi_logs_2024-01-01_00-00-05");
}

// Hostile trees and configured values: nothing outside the VESK and log folders is read, and the
// export still ends with an archive.
struct HostileCase {
  const char* name;
  // Changes the fixture; gets the home, the data folder and the VESK folder; gives the configured
  // diagnosis value as JSON (or "" to keep the fixture's).
  std::function<std::string(const std::string& home, const std::string& data, const std::string& vesk)> make;
  // Error lines the export must log.
  std::size_t errorLines;
  // Entries (below the top folder) that must be there.
  std::vector<std::string> present;
};

// GoogleTest uses this to print the parameter by its name instead of as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class LogExportHostile : public LogExportTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(LogExportHostile, ReadsNothingOutsideAndEnds) {
  const HostileCase& c = GetParam();
  const std::string value = c.make(home_.path(), home_.DataHome(), vesk());
  // An empty value keeps the fixture's configuration, for cases that change the tree alone.
  if (!value.empty()) WriteFile(vesk() + "/config.json", ConfigWithDiagnosis(value));

  auto [written, failed] = Export(target());
  ASSERT_TRUE(written) << c.name;
  EXPECT_FALSE(failed);
  const auto entries = ReadArchive(target());
  ExpectNoSecret(entries);
  const auto names = Names(entries);
  for (const auto& p : c.present) EXPECT_TRUE(names.count(std::string(kName) + "/" + p)) << p;
  // An upper bound in case links are followed: the root folder or a loop would bring in far more
  // entries than the fixture holds.
  EXPECT_LT(entries.size(), 40u);
  // The count is exact, so a refused folder must be logged once, while a skipped link or FIFO must
  // add no error line.
  EXPECT_EQ(ErrorLines().size(), c.errorLines) << c.name;
  EXPECT_EQ(TempEntries(), "");
}

// Defined before the table because the table copies it during static initialisation, which runs
// from top to bottom within a file.
const std::string kZidiLog = "Ferrodock Zidi/com.vesk.fdgearmac.ui.log";

INSTANTIATE_TEST_SUITE_P(
    Table, LogExportHostile,
    ::testing::Values(
        HostileCase{"link to the root folder",
                    [](const std::string&, const std::string&, const std::string& vesk) {
                      // Following this link would copy the whole file system.
                      fs::create_directory_symlink("/", vesk + "/root");
                      return std::string();
                    },
                    0, {"VESK/config.json", kZidiLog}},
        HostileCase{"link loop",
                    [](const std::string&, const std::string&, const std::string& vesk) {
                      // The first link leads back to its own folder. The second climbs from the
                      // diagnosis folder to the data folder, which contains VESK again, so
                      // following either would not end by itself.
                      fs::create_directory_symlink(".", vesk + "/FERRODOCK Diagnosis/loop");
                      fs::create_directory_symlink("../..", vesk + "/FERRODOCK Diagnosis/up");
                      return std::string();
                    },
                    0, {"FERRODOCK Diagnosis/d.log", kZidiLog}},
        HostileCase{"link to a private file",
                    [](const std::string& home, const std::string&, const std::string&) {
                      // The link sits among the application logs under a harmless name. Its target
                      // has to stay unread, and the real log beside it still goes out.
                      fs::create_symlink(home + "/.ssh/id_rsa", home + "/data/Ferrodock Zidi/key.log");
                      return std::string();
                    },
                    0, {kZidiLog}},
        HostileCase{"FIFO in the log folder",
                    [](const std::string&, const std::string& data, const std::string&) {
                      ::mkfifo((data + "/Ferrodock Zidi/pipe.log").c_str(), 0600);
                      return std::string();
                    },
                    0, {kZidiLog}},
        HostileCase{"key names the private folder",
                    [](const std::string& home, const std::string&, const std::string&) {
                      // The configured folder exists and can be read, so nothing but the rule that
                      // it must lie beneath VESK keeps it out.
                      return JsonText(home + "/.ssh");
                    },
                    1, {"VESK/config.json", kZidiLog}},
        HostileCase{"parent folders out of VESK",
                    [](const std::string&, const std::string&, const std::string& vesk) {
                      // From home/data/VESK the two steps up lead to the home folder, so this is
                      // the .ssh folder written with a VESK prefix.
                      return JsonText(vesk + "/../../.ssh");
                    },
                    1, {"VESK/config.json", kZidiLog}},
        HostileCase{"parent folders after the diagnosis folder",
                    [](const std::string&, const std::string&, const std::string& vesk) {
                      // The value starts with the real diagnosis folder, so a comparison of the
                      // beginning would accept it. Three steps up then end in the home folder.
                      return JsonText(vesk + "/FERRODOCK Diagnosis/../../../.ssh");
                    },
                    1, {"VESK/config.json", kZidiLog}},
        HostileCase{"symlinked diagnosis folder",
                    [](const std::string& home, const std::string&, const std::string& vesk) {
                      // The configured text stays the same and is valid; only the folder on disk
                      // has become a link. The refusal must therefore come from looking at the
                      // file system.
                      fs::remove_all(vesk + "/FERRODOCK Diagnosis");
                      fs::create_directory_symlink(home + "/.ssh", vesk + "/FERRODOCK Diagnosis");
                      return std::string();
                    },
                    1, {"VESK/config.json", kZidiLog}},
        HostileCase{"link on the way to the diagnosis folder",
                    [](const std::string& home, const std::string&, const std::string& vesk) {
                      // The text lies beneath VESK and has no parent steps, and the last folder is
                      // a real one. Just the middle part is a link, so checking the last component
                      // would not be enough.
                      fs::create_directory_symlink(home, vesk + "/via");
                      return JsonText(vesk + "/via/.ssh");
                    },
                    1, {"VESK/config.json", kZidiLog}},
        HostileCase{"VESK folder is a link",
                    [](const std::string& home, const std::string& data, const std::string& vesk) {
                      fs::rename(vesk, data + "/real");
                      fs::create_directory_symlink(home + "/.ssh", vesk);
                      return std::string();
                    },
                    // config.json is not found through the link either: the key counts as
                    // absent (one line), and the VESK folder is refused (another).
                    2, {kZidiLog}},
        HostileCase{"NUL inside the value",
                    [](const std::string&, const std::string&, const std::string& vesk) {
                      // JSON decodes the escape to a real NUL character. A C function would stop
                      // reading the path there, at "/x", while the full text goes on up and out of
                      // VESK.
                      return "\"" + vesk + "/x\\u0000/../../.ssh\"";
                    },
                    1, {"VESK/config.json", kZidiLog}},
        HostileCase{"relative value",
                    [](const std::string&, const std::string&, const std::string&) {
                      return std::string("\"VESK/FERRODOCK Diagnosis\"");
                    },
                    1, {"VESK/config.json", kZidiLog}},
        HostileCase{"value not text",
                    [](const std::string&, const std::string&, const std::string&) { return std::string("42"); },
                    1, {"VESK/config.json", kZidiLog}},
        HostileCase{"huge value",
                    [](const std::string&, const std::string&, const std::string& vesk) {
                      std::string value = vesk;
                      // Each round adds one level, so the path is 100,000 folders deep and 200,000
                      // characters longer than the VESK path.
                      for (int i = 0; i < 100000; ++i) value += "/a";
                      return JsonText(value);
                    },
                    // Beneath VESK but not there: left out like any missing folder.
                    0, {"VESK/config.json", kZidiLog}},
        HostileCase{"the VESK folder itself",
                    [](const std::string&, const std::string&, const std::string& vesk) { return JsonText(vesk); },
                    1, {"VESK/config.json", kZidiLog}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores in these names, so anything else
      // becomes an underscore. The cast is needed because isalnum is undefined for negative char
      // values.
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST_F(LogExportTest, KeyAbsentGivesTheTwoOtherFoldersAndOneErrorLine) {
  WriteFile(vesk() + "/config.json", "{}");
  auto [written, failed] = Export(target());
  ASSERT_TRUE(written);
  const std::string n = std::string(kName) + "/";
  std::set<std::string> tops;
  for (const auto& name : Names(ReadArchive(target()))) {
    const auto slash = name.find('/', n.size());
    // Keeps the first folder below the top one, so "VESK/config.json" counts as "VESK". The entry
    // for the top folder itself is skipped.
    if (name.size() > n.size()) tops.insert(name.substr(n.size(), slash - n.size()));
  }
  EXPECT_EQ(tops, (std::set<std::string>{"VESK", "Ferrodock Zidi"}));
  // The missing key is reported once, and the export is still written with the other two folders.
  ASSERT_EQ(ErrorLines().size(), 1u);
  EXPECT_NE(ErrorLines()[0].find("Diagnosis folder left out"), std::string::npos) << ErrorLines()[0];
}

TEST_F(LogExportTest, TemporaryFolderGoesOnEveryWayOut) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    CopyLimits limits;
    bool written, failed;
    const char* line;
  };
  // Ten bytes are fewer than config.json alone holds, so gathering stops on the size. With a depth
  // of 0 the subfolder "old" made below is already too deep.
  CopyLimits tiny;
  tiny.maxBytes = 10;
  CopyLimits shallow;
  shallow.maxDepth = 0;
  WriteFile(zidi() + "/old/a.log", "old line\n");  // a folder one level down
  const Case cases[] = {
      {"success", target(), {}, true, false, "Successfully zipped to "},
      {"cancel", std::nullopt, {}, false, false, nullptr},
      {"archive in a missing folder", out_.path() + "/missing/x.zip", {}, false, true, "Error zipping file: "},
      {"logs over the size limit", target(), tiny, false, true, "Error preparing files for zipping: "},
      {"folders over the depth limit", target(), shallow, false, true, "Error preparing files for zipping: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the archive of an earlier case keeps the rows independent, as several share one
    // target.
    fs::remove(target());
    dialog_.proposed.clear();
    const std::size_t linesBefore = lines_->lines().size();
    auto [written, failed] = Export(c.answer, c.limits);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(TempEntries(), "");
    if (c.line != nullptr) {
      EXPECT_GT(Lines(c.line).size(), 0u);
    } else {
      // Cancelling is neither success nor failure, so it must leave no line in the log at all.
      EXPECT_EQ(lines_->lines().size(), linesBefore);
    }
    // A failure while gathering never asks where to save.
    if (c.line != nullptr && std::string(c.line).find("preparing") != std::string::npos) {
      EXPECT_TRUE(dialog_.proposed.empty());
    }
  }
}

TEST_F(LogExportTest, TwoExportsInOneSecondBothWork) {
  // The fixed clock gives both exports the same name and second, so whatever the first one
  // prepared must not stand in the way of the second.
  ASSERT_TRUE(Export(out_.path() + "/a.zip").first);
  ASSERT_TRUE(Export(out_.path() + "/b.zip").first);
  EXPECT_EQ(Names(ReadArchive(out_.path() + "/a.zip")), Names(ReadArchive(out_.path() + "/b.zip")));
  EXPECT_EQ(TempEntries(), "");
}

TEST_F(LogExportTest, ExistingFileIsReplacedWhole) {
  WriteFile(target(), "old archive");
  ::chmod(target().c_str(), 0644);
  ASSERT_TRUE(Export(target()).first);
  // Eight entries mean the old text was replaced by a complete archive. The old file was made
  // readable for others above, and the new one must not take over that mode.
  EXPECT_EQ(ReadArchive(target()).size(), 8u);
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(FolderContents(out_.path()), std::vector<std::string>{std::string(kName) + ".zip"});
}

TEST(LogArchiveWrite, FailedCloseLeavesTheOldFileAndNoPartialOne) {
  // libzip reads the copies only when it closes the archive: one vanishing then fails the close.
  TempDir dir("fdui-export-close");
  const std::string root = dir.path() + "/src/" + kName;
  WriteFile(root + "/VESK/a.log", "a");
  WriteFile(root + "/VESK/b.log", "b");
  const std::string target = dir.path() + "/out/logs.zip";
  WriteFile(target, "old archive");

  // The function passed here deletes b.log after it was listed for the archive and before the
  // archive is closed. The old file must survive, so the new one cannot be written over it in
  // place.
  qyx::Status status = internal::WriteLogArchive(root, target, [&] { fs::remove(root + "/VESK/b.log"); });
  EXPECT_FALSE(status.ok());
  // The message names the target, so a log line tells which archive could not be written.
  EXPECT_NE(status.error().find(target), std::string::npos) << status.error();
  EXPECT_EQ(ReadFile(target), "old archive");
  EXPECT_EQ(FolderContents(dir.path() + "/out"), std::vector<std::string>{"logs.zip"});

  // The same write without the vanishing file replaces the old one.
  WriteFile(root + "/VESK/b.log", "b");
  ASSERT_TRUE(WriteLogArchive(root, target).ok());
  EXPECT_EQ(Names(ReadArchive(target)), (std::set<std::string>{std::string(kName) + "/", std::string(kName) + "/VESK/",
                                                               std::string(kName) + "/VESK/a.log",
                                                               std::string(kName) + "/VESK/b.log"}));
  EXPECT_EQ(FolderContents(dir.path() + "/out"), std::vector<std::string>{"logs.zip"});
}

TEST_F(LogExportTest, ReadOnlyFolderLeavesTheOldFileAndNoStrayFile) {
  // Prepared copies to write from, readable by the unprivileged user the write runs as.
  const std::string root = out_.path() + "/src/" + kName;
  WriteFile(root + "/VESK/config.json", "{}");
  const std::string folder = out_.path() + "/ro";
  const std::string old = folder + "/logs.zip";
  WriteFile(old, "old archive");
  // The user without privileges must be able to reach and read the sources. The target folder
  // alone is closed to writing, so a failure comes from there and not from an unreadable copy.
  for (const auto& p : {out_.path(), out_.path() + "/src", root, root + "/VESK"}) ::chmod(p.c_str(), 0755);
  ::chmod((root + "/VESK/config.json").c_str(), 0644);
  ::chmod(old.c_str(), 0644);
  ::chmod(folder.c_str(), 0555);

  bool ok = false;
  if (::geteuid() != 0) {
    ok = WriteLogArchive(root, old).ok();
  } else {
    // Root writes into any folder: the write runs in a child that gave its privileges up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child gives up its rights for good, so it must not return into the test. It leaves with
    // _exit, which skips the cleanup handlers inherited from the parent.
    if (child == 0) {
      // The group is changed first, because after setuid the process would no longer be allowed
      // to. Code 3 keeps a failure here apart from a failed write, which gives 1.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(WriteLogArchive(root, old).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop privileges";
    ok = WEXITSTATUS(status) == 0;
  }
  ::chmod(folder.c_str(), 0755);
  // The folder was made writable again before these checks, so its temporary parent can be removed
  // even when one of them fails.
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadFile(old), "old archive");
  EXPECT_EQ(FolderContents(folder), std::vector<std::string>{"logs.zip"});
}

TEST(DiagnosisSource, AcceptsOnlyFoldersStrictlyBeneathTheMakerFolder) {
  struct Case {
    const char* value;  // JSON
    bool accepted;
    std::vector<std::string> components;
    const char* name;
  };
  // Empty parts and "." are dropped, so "/d//VESK/./logs/deeper/" gives VESK, logs, deeper, and
  // the last one becomes the name. "/d/VESKother/x" shows that whole components are compared, not
  // the beginning of the text. A ".." is refused even where it would stay inside VESK. "Ferrodock
  // Zidi" is refused although it lies beneath VESK: that name already belongs to the application
  // logs at the top of the archive.
  const Case cases[] = {
      {R"("/d/VESK/FERRODOCK Diagnosis")", true, {"VESK", "FERRODOCK Diagnosis"}, "FERRODOCK Diagnosis"},
      {R"("/d//VESK/./logs/deeper/")", true, {"VESK", "logs", "deeper"}, "deeper"},
      {R"("/d/VESK")", false, {}, ""},
      {R"("/d/VESKother/x")", false, {}, ""},
      {R"("/d/VESK/x/../y")", false, {}, ""},
      {R"("/d/VESK/Ferrodock Zidi")", false, {}, ""},
      {R"("/home/u/.VESKLibrary/Application Support/VESK/FERRODOCK Diagnosis")", false, {}, ""},
      {R"("")", false, {}, ""},
      {R"(null)", false, {}, ""},
      {R"(["/d/VESK/x"])", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto source = DiagnosisSource("/d", vesk::shared::ConfigValue(nlohmann::json::parse(c.value)));
    ASSERT_EQ(source.ok(), c.accepted) << (source ? "" : source.error());
    // A refused value has no folder to compare, only an error.
    if (!source) continue;
    EXPECT_EQ(source->base, "/d");
    EXPECT_EQ(source->components, c.components);
    EXPECT_EQ(source->name, c.name);
  }
  // A key that could not be read arrives as an error instead of a value, and is refused like a
  // wrong one.
  auto absent = DiagnosisSource("/d", vesk::shared::ConfigValue(vesk::shared::ConfigError{"missing", 10404}));
  EXPECT_FALSE(absent.ok());
}

TEST_F(LogExportTest, DestroyedWhileTheDialogIsOpenRemovesTheTemporaryFolder) {
  dialog_.hold = true;
  {
    LogExporter exporter(dialog_, log_, LogExporter::Options{[] { return FixtureTime(); }, &CurrentLogSources, {}});
    exporter.generateLogData();
    // Once the dialog holds its completion, the files are gathered and the export waits for an
    // answer. That is the moment when the temporary folder must exist.
    ASSERT_TRUE(SpinUntil([&] { return static_cast<bool>(dialog_.held); }));
    EXPECT_NE(TempEntries(), "");
    exporter.generateLogData();  // inert while running
    EXPECT_EQ(dialog_.proposed.size(), 1u);
  }
  // The answer comes after the exporter is gone. The late call must do nothing: no access to the
  // destroyed object and no archive at the target.
  dialog_.held(QString::fromStdString(target()));
  dialog_.held = nullptr;
  EXPECT_EQ(TempEntries(), "");
  EXPECT_FALSE(fs::exists(target()));
}

}  // namespace
}  // namespace fdui
