/*
 * Holds the constant key-code tables to three kinds of evidence: literal sizes and entries, rules
 * between tables, and a text list. The list check is the widest: ReadKeyCodeLists parses the file
 * into one map per table, expanding Fn-layer and inverse rules as it goes, and the last test
 * compares those maps with the tables in both directions. Built wraps tables of different sizes in
 * one type so that a single loop can walk them.
 */
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qyx-service/internal/pkg/keyevent/key_tables.h"

namespace qyx::keyevent {
namespace {

TEST(KeyTablesTest, CountsAndInverseSizes) {
  EXPECT_EQ(keyboardDeviceKeyCodes.size(), 260u);
  EXPECT_EQ(keyboardHotKeyCodes.size(), 8u);
  EXPECT_EQ(keyboardReportCodes.size(), 121u);
  EXPECT_EQ(keyboardFnReportCodes.size(), 111u);
  EXPECT_EQ(keyboardSpecialReportCodes.size(), 3u);
  EXPECT_EQ(mouseDeviceKeyCodes.size(), 137u);
  EXPECT_EQ(mouseReportCodes.size(), 15u);
  EXPECT_EQ(virtualKeyCodes.size(), 107u);
  // Every forward value comes back to its key through the inverse.
  for (auto e : keyboardHotKeyCodes.rows()) EXPECT_EQ(keyboardHotKeysByCode.Get(e.to), e.from);
  for (auto e : keyboardReportCodes.rows()) EXPECT_EQ(keyboardKeysByReportCode.Get(e.to), e.from);
  for (auto e : mouseReportCodes.rows()) EXPECT_EQ(mouseKeysByReportCode.Get(e.to), e.from);
}

TEST(KeyTablesTest, EveryTableIsInjective) {
  EXPECT_TRUE(keyboardDeviceKeyCodes.Injective());
  EXPECT_TRUE(keyboardHotKeyCodes.Injective());
  EXPECT_TRUE(keyboardReportCodes.Injective());
  EXPECT_TRUE(keyboardFnReportCodes.Injective());
  EXPECT_TRUE(keyboardSpecialReportCodes.Injective());
  EXPECT_TRUE(mouseDeviceKeyCodes.Injective());
  EXPECT_TRUE(mouseReportCodes.Injective());
  EXPECT_TRUE(virtualKeyCodes.Injective());
  // The check itself catches a duplicate value.
  constexpr CodeTable<2> twice{{{{1, 7}, {2, 7}}}};
  EXPECT_FALSE(twice.Injective());
}

// One expected lookup. Get has already run when the array is built, so table is just the label of
// a failure. A want of nullopt means that the key must be absent, which differs from being present
// with value 0.
struct Lookup {
  const char* table;
  std::optional<uint16_t> got;
  std::optional<uint16_t> want;
};

TEST(KeyTablesTest, KnownEntries) {
  const Lookup cases[] = {
      {"keyboardDeviceKeyCodes 0x0000", keyboardDeviceKeyCodes.Get(0x0000), 0x006E},
      {"keyboardDeviceKeyCodes 0x0032 (Fn layer of Escape)", keyboardDeviceKeyCodes.Get(0x0032), 0x9F6E},
      {"keyboardDeviceKeyCodes 0x0042 (0x0010 has no Fn twin)", keyboardDeviceKeyCodes.Get(0x0042), std::nullopt},
      {"keyboardDeviceKeyCodes 0x030F", keyboardDeviceKeyCodes.Get(0x030F), std::nullopt},
      {"keyboardFnReportCodes 0x0033", keyboardFnReportCodes.Get(0x0033), 0x0103},
      {"keyboardReportCodes 0x0001", keyboardReportCodes.Get(0x0001), 0x0102},
      {"keyboardKeysByReportCode 0x0101 (Fn)", keyboardKeysByReportCode.Get(0x0101), 0x0508},
      {"keyboardKeysByReportCode 0x0802 (U)", keyboardKeysByReportCode.Get(0x0802), 0x0205},
      {"keyboardKeysByReportCode 0x0D10 (F12)", keyboardKeysByReportCode.Get(0x0D10), 0x0705},
      {"mouseKeysByReportCode 0x0101", mouseKeysByReportCode.Get(0x0101), 0x0610},
      {"mouseKeysByReportCode 0x0001", mouseKeysByReportCode.Get(0x0001), 0x0010},
      {"virtualKeyCodes 0x0601 (Q)", virtualKeyCodes.Get(0x0601), 12},
      {"virtualKeyCodes 0x0200 (Tab)", virtualKeyCodes.Get(0x0200), 48},
      {"keyboardHotKeysByCode 0x0204", keyboardHotKeysByCode.Get(0x0204), 0x0214},
      {"keyboardSpecialReportCodes 0x0118", keyboardSpecialReportCodes.Get(0x0118), 0x0002},
      {"mouseDeviceKeyCodes 0x0602 (A)", mouseDeviceKeyCodes.Get(0x0602), 0x0004},
      {"mouseDeviceKeyCodes 0x0000 (Escape)", mouseDeviceKeyCodes.Get(0x0000), 0x0029},
      // Last keys of the lists: a shifted or short row would lose them.
      {"keyboardDeviceKeyCodes 0x0716", keyboardDeviceKeyCodes.Get(0x0716), 0x00C8},
      {"keyboardDeviceKeyCodes 0x073D (Fn of 0x070B)", keyboardDeviceKeyCodes.Get(0x073D), 0x9F56},
      {"keyboardReportCodes 0x070B", keyboardReportCodes.Get(0x070B), 0x0A80},
      {"virtualKeyCodes 0x070C", virtualKeyCodes.Get(0x070C), 54},
      {"mouseDeviceKeyCodes 0x0717", mouseDeviceKeyCodes.Get(0x0717), 0x01EF},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.table;
}

TEST(KeyTablesTest, FnReportCodesFollowTheirKeys) {
  // Byte-1 codes gain the Fn bit; the others are the key's own code; the Fn key has no twin.
  const struct {
    // A key id has its row in the high byte and its column in the low byte. Adding 0x32 to the
    // column gives the Fn twin: 0x0001 becomes 0x0033, whose code is 0x0103 where the plain key
    // has 0x0102.
    uint16_t key;
    std::optional<uint16_t> code;
  } cases[] = {
      {0x0001 + 0x32, 0x0103}, {0x0600 + 0x32, 0x0105}, {0x020B + 0x32, 0x0181},
      {0x0000 + 0x32, 0x0001}, {0x0705 + 0x32, 0x0D10}, {0x0508 + 0x32, std::nullopt},
      {0x0013 + 0x32, std::nullopt}, {0x0317 + 0x32, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keyboardFnReportCodes.Get(c.key), c.code) << std::hex << c.key;
  for (auto e : keyboardFnReportCodes.rows()) {
    auto base = keyboardReportCodes.Get(static_cast<uint16_t>(e.from - kFnLayerColumnOffset));
    // An Fn entry without a plain key has to stop the test here, because the next line
    // dereferences base.
    ASSERT_TRUE(base.has_value()) << std::hex << e.from;
    // Bit 0 is masked off on both sides, so 0x0103 and 0x0102 compare equal while a difference in
    // another bit fails.
    EXPECT_EQ(e.to & ~0x0001, *base & ~0x0001);
  }
}

// Key id to value, by table name, from the written-down lists (keyevent_key_codes.txt): the
// listed entries, expanded by the file's Fn-layer and inverse rules.
using Entries = std::map<uint16_t, uint16_t>;

uint16_t Number(const std::string& text, bool decimal) {
  return static_cast<uint16_t>(std::stoul(text, nullptr, decimal ? 10 : 16));
}

// "K=V" items after a "label:" prefix; a row's keys are columns of that row.
void AddItems(std::istringstream& items, uint16_t row_base, bool decimal, Entries& out) {
  std::string item;
  while (items >> item) {
    const size_t eq = item.find('=');
    ASSERT_NE(eq, std::string::npos) << item;
    // Keys are hexadecimal even in a decimal table; the flag reaches the value alone. In row 7 the
    // item 16=C8 gives key 0x0700 | 0x16 = 0x0716.
    const uint16_t key = static_cast<uint16_t>(row_base | Number(item.substr(0, eq), false));
    // emplace leaves the first value in place when a key comes again. The ASSERT then leaves this
    // function, so the rest of the line is dropped while the caller reads on.
    ASSERT_TRUE(out.emplace(key, Number(item.substr(eq + 1), decimal)).second) << "key twice: " << item;
  }
}

// Reads the list line by line, the first word selecting the action. Settings gathered since the
// last table line belong to that table and are applied by finish. Failures are recorded without
// stopping, since ASSERT macros need a void function; an unreadable file therefore yields an empty
// map.
std::map<std::string, Entries> ReadKeyCodeLists(const std::string& path) {
  std::map<std::string, Entries> tables;
  std::map<std::string, size_t> declared;
  std::ifstream file(path);
  EXPECT_TRUE(file.good()) << path;
  // finish does not reset this, so one fn-layer-column line serves the blocks after it. It has to
  // be read before the first block with a layer is finished, or the twins would land on the keys
  // themselves.
  uint16_t fn_column = 0;
  std::string table;
  bool decimal = false;
  std::optional<uint16_t> fn_prefix;
  std::set<uint16_t> no_fn_layer;
  std::string fn_layer_of;
  std::set<uint16_t> except;
  Entries becomes;
  // The rules of a block apply once all its lines are read.
  auto finish = [&] {
    if (table.empty()) return;
    Entries& entries = tables[table];
    if (fn_prefix) {
      // The loop runs over a copy because it inserts into entries: new keys sort after the current
      // one and would be visited and shifted again.
      const Entries listed = entries;
      for (auto [key, code] : listed) {
        // With column offset 0x32 and prefix 0x9F00, key 0x0000 with code 0x006E adds key 0x0032
        // with 0x9F6E.
        if (!no_fn_layer.count(key)) entries[static_cast<uint16_t>(key + fn_column)] = *fn_prefix | code;
      }
    }
    if (!fn_layer_of.empty()) {
      // The source table must be read earlier in the file; otherwise this subscript creates it
      // empty and no layer is added.
      for (auto [key, code] : tables[fn_layer_of]) {
        if (except.count(key)) continue;
        // becomes is looked up by code, not by key, so one pair changes that code wherever it
        // occurs; other codes pass unchanged.
        const auto changed = becomes.find(code);
        entries[static_cast<uint16_t>(key + fn_column)] = changed == becomes.end() ? code : changed->second;
      }
    }
    EXPECT_EQ(entries.size(), declared[table]) << table << " as written down";
    table.clear();
    fn_prefix.reset();
    no_fn_layer.clear();
    fn_layer_of.clear();
    except.clear();
    becomes.clear();
  };
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "fn-layer-column") {
      in >> word;
      fn_column = Number(word, false);
    } else if (word == "table") {
      finish();
      size_t count = 0;
      in >> table >> count;
      declared[table] = count;
      std::string mark;
      decimal = (in >> mark) && mark == "decimal";
    } else if (word == "fn-layer") {
      in >> word;
      fn_prefix = Number(word, false);
    } else if (word == "row") {
      std::string row;
      in >> row;  // "R:"
      // stoul stops at the colon: "7:" gives 7, and the shift makes it 0x0700.
      AddItems(in, static_cast<uint16_t>(std::stoul(row) << 8), decimal, tables[table]);
    } else if (word == "pairs:") {
      AddItems(in, 0, decimal, tables[table]);
    } else if (word == "no-fn-layer:" || word == "except:") {
      auto& ids = word == "except:" ? except : no_fn_layer;
      while (in >> word) ids.insert(Number(word, false));
    } else if (word == "fn-layer-of") {
      in >> fn_layer_of;
    } else if (word == "becomes:") {
      AddItems(in, 0, false, becomes);
    } else if (word == "inverse") {
      std::string inverse;
      in >> inverse;
      // Inverts the entries read so far, before finish adds an Fn layer, so the line has to follow
      // the table's rows. A repeated value would keep its last key and leave the inverse short.
      for (auto [key, value] : tables[table]) tables[inverse][value] = key;
      declared[inverse] = declared[table];
    } else {
      ADD_FAILURE() << "unknown line: " << line;
    }
  }
  finish();
  return tables;
}

struct BuiltTable {
  std::string name;
  std::vector<CodeEntry> rows;
  std::function<std::optional<uint16_t>(uint16_t)> get;
};

// get refers to the caller's table, which must outlive the result; rows is a copy. The lambda
// hides N, which lets tables of different sizes share one array.
template <size_t N>
BuiltTable Built(const char* name, const CodeTable<N>& table) {
  return {name, {table.rows().begin(), table.rows().end()}, [&table](uint16_t key) { return table.Get(key); }};
}

// Every entry of every table, forward and inverse, against the lists as written down.
TEST(KeyTablesTest, EveryEntryMatchesTheWrittenDownLists) {
  const auto expected = ReadKeyCodeLists(QYX_KEY_CODE_LISTS);
  const BuiltTable built[] = {
      Built("keyboardDeviceKeyCodes", keyboardDeviceKeyCodes),
      Built("keyboardHotKeyCodes", keyboardHotKeyCodes),
      Built("keyboardHotKeysByCode", keyboardHotKeysByCode),
      Built("keyboardReportCodes", keyboardReportCodes),
      Built("keyboardKeysByReportCode", keyboardKeysByReportCode),
      Built("keyboardFnReportCodes", keyboardFnReportCodes),
      Built("keyboardSpecialReportCodes", keyboardSpecialReportCodes),
      Built("mouseDeviceKeyCodes", mouseDeviceKeyCodes),
      Built("mouseReportCodes", mouseReportCodes),
      Built("mouseKeysByReportCode", mouseKeysByReportCode),
      Built("virtualKeyCodes", virtualKeyCodes),
  };
  // With equal counts and each distinct name found below, no listed table can go unchecked.
  ASSERT_EQ(expected.size(), std::size(built));
  for (const BuiltTable& table : built) {
    const auto it = expected.find(table.name);
    ASSERT_NE(it, expected.end()) << table.name;
    EXPECT_EQ(table.rows.size(), it->second.size()) << table.name;
    for (auto [key, value] : it->second) {
      EXPECT_EQ(table.get(key), std::optional<uint16_t>(value))
          << table.name << " 0x" << std::hex << key << ": want 0x" << value;
    }
    // The loop above finds missing or wrong entries; this one finds keys the lists do not have.
    for (const CodeEntry& row : table.rows) {
      EXPECT_TRUE(it->second.count(row.from)) << table.name << " has 0x" << std::hex << row.from;
    }
  }
}

}  // namespace
}  // namespace qyx::keyevent
