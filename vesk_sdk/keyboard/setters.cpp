// Settings handlers of the keyboard library: each builds its reports and sends them through the
// device service.
#include <string_view>
#include <tuple>
#include <vector>

#include "keyboard/keyboard.h"
#include "qyx/logger.h"
#include "qyx/records.h"
#include "service/service.h"
#include "utils/command_sender.h"
#include "utils/text.h"
#include "utils/xml_binding.h"
#include "utils/xml_writer.h"

namespace vesk::keyboard {
namespace {

using utils::Bytes;
using xml::Binding;

namespace op = qyx::opcodes::keyboard;

// The answer text for success; the handlers report failure by returning an empty optional, never
// by another text.
const std::string kTrue = "true";

// The effect id that switches the lighting off with one fixed report.
constexpr int64_t kEffectOff = 240;

// What each profile function sends (byte 4 after the opcode) and the profile record that follows
// the device's reply.
struct ProfileRow {
  // Matched against the profile_function of the request; the numbers must stay distinct, since
  // funcProfile would otherwise take the last matching row.
  int64_t function;
  qyx::opcodes::Opcode opcode;
  uint8_t byte4;       // the set-current row sends the profile index instead
  const char* record;  // nullptr: no profile record
};
constexpr int64_t kSetCurrentProfileFunction = 4;
// Functions 0 and 1 share one opcode and differ only in byte4, 0x01 against 0x00, and in the
// record. A number without a row here makes funcProfile return nothing before anything is sent.
constexpr ProfileRow kProfileRows[] = {
    {0, op::kResetProfiles, 0x01, "KeyEventResetAllProfiles"},
    {1, op::kResetProfiles, 0x00, "KeyEventResetCurrentProfile"},
    {2, op::kProfileFunction2, 0x00, nullptr},
    {3, op::kSaveProfile, 0x00, "KeyEventSaveCurrentProfile"},
    {kSetCurrentProfileFunction, op::kSetCurrentProfile, 0x00, "KeyEventSetCurrentProfile"},
};

// Keeps the low eight bits without any range check: 256 becomes 0 and -1 becomes 255. Where a
// value must be refused instead, the check has to come from utils::FieldFits.
uint8_t Low8(int64_t v) { return static_cast<uint8_t>(v & 0xFF); }

// Only whether a reply came back decides the result; the reply's bytes are dropped. The report is
// moved into the send step, so a caller that passes it with std::move cannot use it afterwards.
std::optional<std::string> SendOne(const std::string& pid, const std::string& sn, Bytes report) {
  auto reply = utils::sendCommandWithBlockLock(utils::MakeSendStep(pid, sn, std::move(report)));
  if (!reply) return std::nullopt;
  return kTrue;
}

// Lighting-effect record, read from the raw content of the function element.
struct EffectColor {
  // Read from the XML but not used for placement: the packets pick colours by their position in
  // the vector.
  int64_t index = 0;
  std::string key;
  int64_t color_r = 0, color_g = 0, color_b = 0;
};

// Like EffectColor, entries are taken by vector position. separate_location is sent only in the
// layout for effects 4 and 5; effect 7 sends the three colour values alone.
struct EffectSeparateColor {
  int64_t index = 0;
  std::string key;
  int64_t separate_location = 0;
  int64_t color_separate_r = 0, color_separate_g = 0, color_separate_b = 0;
};

// key selects the packet layout in EffectPackets: "-1" uses color_count, "1" uses separate_count.
// The two number fields do not limit how many entries are read, and only separate_number is itself
// sent, for effects 4 and 5.
struct EffectPattern {
  std::string key;
  int64_t color_number = 0;
  std::vector<EffectColor> color_count;
  int64_t separate_number = 0;
  std::vector<EffectSeparateColor> separate_count;
};

// Integers stay 64 bits wide here so that EffectPackets can still see a value too large for its
// byte and refuse it.
struct Effect {
  int64_t effect_id = 0, brightness = 0, speed = 0, direction = 0, random = 0, width = 0,
          singlemulti = 0;
  int64_t backgroundcolor_r = 0, backgroundcolor_g = 0, backgroundcolor_b = 0;
  EffectPattern pattern;
};

// The binding is built on the first call and then shared by reference, so bindings that refer to
// each other do not depend on static initialisation order. The first braces hold the attributes,
// the second the child elements.
const Binding<EffectColor>& EffectColorBinding() {
  static const Binding<EffectColor> b{
      {VESK_ATTR_INT(EffectColor, index), VESK_ATTR_TEXT(EffectColor, key)},
      {VESK_FIELD(EffectColor, Int, color_r), VESK_FIELD(EffectColor, Int, color_g),
       VESK_FIELD(EffectColor, Int, color_b)}};
  return b;
}

const Binding<EffectSeparateColor>& EffectSeparateColorBinding() {
  static const Binding<EffectSeparateColor> b{
      {VESK_ATTR_INT(EffectSeparateColor, index), VESK_ATTR_TEXT(EffectSeparateColor, key)},
      {VESK_FIELD(EffectSeparateColor, Int, separate_location),
       VESK_FIELD(EffectSeparateColor, Int, color_separate_r),
       VESK_FIELD(EffectSeparateColor, Int, color_separate_g),
       VESK_FIELD(EffectSeparateColor, Int, color_separate_b)}};
  return b;
}

const Binding<EffectPattern>& EffectPatternBinding() {
  static const Binding<EffectPattern> b{
      {VESK_ATTR_TEXT(EffectPattern, key)},
      {VESK_FIELD(EffectPattern, Int, color_number),
       VESK_LIST(EffectPattern, color_count, EffectColorBinding),
       VESK_FIELD(EffectPattern, Int, separate_number),
       VESK_LIST(EffectPattern, separate_count, EffectSeparateColorBinding)}};
  return b;
}

const Binding<Effect>& EffectBinding() {
  static const Binding<Effect> b{
      {},
      {VESK_FIELD(Effect, Int, effect_id), VESK_FIELD(Effect, Int, brightness),
       VESK_FIELD(Effect, Int, speed), VESK_FIELD(Effect, Int, direction),
       VESK_FIELD(Effect, Int, random), VESK_FIELD(Effect, Int, width),
       VESK_FIELD(Effect, Int, singlemulti), VESK_FIELD(Effect, Int, backgroundcolor_r),
       VESK_FIELD(Effect, Int, backgroundcolor_g), VESK_FIELD(Effect, Int, backgroundcolor_b),
       VESK_RECORD(Effect, pattern, EffectPatternBinding)}};
  return b;
}

// Turns the raw content of the function element into an Effect. Each xmlNormalization call handles
// one list name, so the second works on the output of the first. The added root element is needed
// because the raw content can hold several sibling elements, while an XML document has a single
// root.
qyx::Result<Effect> ReadEffect(const std::string& raw) {
  std::string text = utils::xmlNormalization(raw, "color_count");
  text = utils::xmlNormalization(text, "separate_count");
  // The parsed tree points into its source, so the source must outlive it.
  const std::string source = "<root>" + text + "</root>";
  auto doc = xml::Parse(source);
  if (!doc.ok()) return qyx::Error{doc.error()};
  Effect effect;
  if (auto st = xml::ReadInto(**doc, effect, EffectBinding()); !st.ok()) {
    return qyx::Error{st.error()};
  }
  return effect;
}

// Appends the values of effect packets, each as one byte; a value its field cannot carry
// refuses the whole effect before any packet is sent.
class PacketWriter {
 public:
  // Appends the byte even when the value does not fit, so later bytes keep their offsets and the
  // caller needs no check after each value. The misfit is remembered in fits_ instead.
  void Put(Bytes& packet, std::string_view name, int64_t value,
           utils::FieldRange range = utils::kByteField) {
    if (!utils::FieldFits(name, value, range)) fits_ = false;
    packet.push_back(Low8(value));
  }
  // Meaningful only after the last Put, because a later value can still turn it to false.
  bool fits() const { return fits_; }

 private:
  // Goes from true to false once and is never set back, so one writer must serve exactly one
  // effect.
  bool fits_ = true;
};

// singlemulti fills the high four bits of its byte.
constexpr utils::FieldRange kNibble{0, 0x0F};

// Adds three bytes in the order red, green, blue. An index past the end of the list adds three
// zeros, which keeps the layout's length fixed however many colours were given.
void AppendColor(PacketWriter& w, Bytes& packet, const std::vector<EffectColor>& colors, size_t i) {
  EffectColor c = i < colors.size() ? colors[i] : EffectColor{};
  w.Put(packet, "color_r", c.color_r);
  w.Put(packet, "color_g", c.color_g);
  w.Put(packet, "color_b", c.color_b);
}

// Gives an all-zero entry past the end of the list, so a request with fewer entries still fills
// each slot of the layout.
EffectSeparateColor Separate(const std::vector<EffectSeparateColor>& entries, size_t i) {
  return i < entries.size() ? entries[i] : EffectSeparateColor{};
}

void AppendSeparateColour(PacketWriter& w, Bytes& packet, const EffectSeparateColor& s) {
  w.Put(packet, "color_separate_r", s.color_separate_r);
  w.Put(packet, "color_separate_g", s.color_separate_g);
  w.Put(packet, "color_separate_b", s.color_separate_b);
}

// Adds four bytes: the location, then red, green and blue.
void AppendSeparate4(PacketWriter& w, Bytes& packet,
                     const std::vector<EffectSeparateColor>& entries, size_t i) {
  auto s = Separate(entries, i);
  w.Put(packet, "separate_location", s.separate_location);
  AppendSeparateColour(w, packet, s);
}

// Adds three bytes, the colour without its location.
void AppendSeparate3(PacketWriter& w, Bytes& packet,
                     const std::vector<EffectSeparateColor>& entries, size_t i) {
  AppendSeparateColour(w, packet, Separate(entries, i));
}

void AppendBackground(PacketWriter& w, Bytes& packet, const Effect& e) {
  w.Put(packet, "backgroundcolor_r", e.backgroundcolor_r);
  w.Put(packet, "backgroundcolor_g", e.backgroundcolor_g);
  w.Put(packet, "backgroundcolor_b", e.backgroundcolor_b);
}

// The packets of one effect, or nothing when the effect or its pattern is not supported or a
// value does not fit its byte.
std::optional<std::vector<Bytes>> EffectPackets(const Effect& e) {
  // These bounds protect the two table lookups below, which index by effect and by speed. Effect
  // 240 would be refused here too, which is why funcEffect handles it earlier.
  if (e.effect_id < 0 || e.effect_id > 9 || e.speed < 0 || e.speed > 2) return std::nullopt;
  PacketWriter w;
  // The head is five bytes: the table's value for this effect and speed, brightness, the combined
  // singlemulti and random byte, direction and width. It opens only the first packet of an effect.
  Bytes head{effectSpeedMap()[e.effect_id][e.speed]};
  w.Put(head, "brightness", e.brightness);
  // Checked apart from the writer because the value is shifted before it is stored, and a larger
  // one would lose its upper bits in the cast.
  if (!utils::FieldFits("singlemulti", e.singlemulti, kNibble)) return std::nullopt;
  // random counts only as on or off, in the lowest bit: singlemulti 2 with random 5 gives 0x21.
  head.push_back(static_cast<uint8_t>((e.singlemulti << 4) | (e.random > 0 ? 1 : 0)));
  w.Put(head, "direction", e.direction);
  w.Put(head, "width", e.width);
  const auto& p = e.pattern;
  std::vector<Bytes> packets;
  if (p.key == "-1") {
    // One packet of 14 bytes: the head, two colours and the background.
    Bytes packet = head;
    AppendColor(w, packet, p.color_count, 0);
    AppendColor(w, packet, p.color_count, 1);
    AppendBackground(w, packet, e);
    packets = {packet};
  } else if (p.key == "1" && (e.effect_id == 4 || e.effect_id == 5)) {
    // Seven four-byte entries are spread over three packets. The first takes the head,
    // separate_number and entries 0 and 1, 14 bytes in all; the second takes entries 2 to 5, 16
    // bytes; the third takes entry 6 and the background, 7 bytes.
    const auto& sep = p.separate_count;
    Bytes first = head;
    w.Put(first, "separate_number", p.separate_number);
    AppendSeparate4(w, first, sep, 0);
    AppendSeparate4(w, first, sep, 1);
    Bytes second;
    for (size_t i = 2; i < 6; ++i) AppendSeparate4(w, second, sep, i);
    Bytes third;
    AppendSeparate4(w, third, sep, 6);
    AppendBackground(w, third, e);
    packets = {first, second, third};
  } else if (p.key == "1" && e.effect_id == 7) {
    // Six three-byte entries are split evenly: the head and entries 0 to 2 make 14 bytes, entries
    // 3 to 5 and the background make 12.
    const auto& sep = p.separate_count;
    Bytes first = head;
    for (size_t i = 0; i < 3; ++i) AppendSeparate3(w, first, sep, i);
    Bytes second;
    for (size_t i = 3; i < 6; ++i) AppendSeparate3(w, second, sep, i);
    AppendBackground(w, second, e);
    packets = {first, second};
  } else {
    return std::nullopt;
  }
  // Tested once all packets are built, so a misfit in the last one also stops the first from being
  // sent.
  if (!w.fits()) return std::nullopt;
  return packets;
}

// Sends the report; only when the device accepted it the profile request follows, whose
// outcome the client logs and the answer ignores.
std::optional<std::string> ReportThenProfile(const std::string& pid, const std::string& sn,
                                             Bytes report, const char* type, int64_t lever,
                                             int64_t profile) {
  if (!SendOne(pid, sn, std::move(report))) return std::nullopt;
  // The two zeros stand where funcGamingMode passes its own two flags; lever and profile follow
  // them.
  if (type) service::sendKeyEventProfileReq(sn, type, 0, 0, lever, profile);
  return kTrue;
}

}  // namespace

std::optional<std::string> funcKeyChange(const std::string& pid, const std::string& sn,
                                         const Function& f) {
  // Rebuilds the whole function element around its normalised content so that ReadFunction can
  // read it again. The key is escaped because it lands inside a quoted attribute, while raw is
  // already markup and must not be escaped.
  std::string wrapped = "<function key=\"" + xml::Escape(f.key) + "\">" +
                        utils::xmlNormalization(f.raw, "button_count") + "</function>";
  auto doc = xml::Parse(wrapped);
  Function normalized;
  // A parse error becomes a Status as well, so the one check below covers both parsing and
  // reading.
  qyx::Status st = doc.ok() ? ReadFunction(**doc, normalized) : qyx::Status(qyx::Error{doc.error()});
  if (!st.ok()) {
    QLOG_DEBUG("Unmarshal Error: %s", st.error().c_str());
    return std::nullopt;
  }
  std::vector<qyx::records::KeyEventButton> buttons;
  for (const auto& b : normalized.button_count) {
    // The last two members of each record are 0 whatever the request held.
    buttons.push_back({b.button_function, b.source_key, b.target_key_1, 0, 0});
  }
  if (auto sent = service::sendKeyEventCommand(pid, sn, buttons); !sent.ok()) {
    QLOG_DEBUG("SendKeyEventCommand Error: %s", sent.error().c_str());
    return std::nullopt;
  }
  return kTrue;
}

std::optional<std::string> funcProfile(const std::string& pid, const std::string& sn,
                                       const Function& f) {
  const ProfileRow* row = nullptr;
  for (const auto& r : kProfileRows) {
    if (r.function == f.profile_function) row = &r;
  }
  if (!row) return std::nullopt;
  uint8_t byte4 = row->byte4;
  int64_t profile = 0;
  // For function 4 the index goes both into the report and into the profile record: profile_index
  // 2 sends 2 as byte 4 and records profile 2. The other functions record profile 0.
  if (row->function == kSetCurrentProfileFunction) {
    if (!utils::FieldFits("profile_index", f.profile_index)) return std::nullopt;
    profile = f.profile_index;
    byte4 = Low8(profile);
  }
  return ReportThenProfile(pid, sn, utils::MakeReport(row->opcode, {0, 0, byte4}), row->record, 0,
                           profile);
}

std::optional<std::string> funcEffect(const std::string& pid, const std::string& sn,
                                      const Function& f) {
  auto effect = ReadEffect(f.raw);
  if (!effect.ok()) {
    QLOG_DEBUG("Unmarshal Error: %s", effect.error().c_str());
    return std::nullopt;
  }
  // Must come before EffectPackets, which accepts only effects 0 to 9. The rest of the effect's
  // values are ignored on this path.
  if (effect->effect_id == kEffectOff) {
    return SendOne(pid, sn,
                   utils::MakeReport(op::kLightingEffect, {0, 0, 0xFF, 0x04, 0x00, 0xFF, 0xFF}));
  }
  auto packets = EffectPackets(*effect);
  if (!packets) return std::nullopt;
  const size_t n = packets->size();
  for (size_t i = 0; i < n; ++i) {
    // The second value counts the packets still to come: three packets carry 2, 1 and 0, so 0
    // marks the last.
    Bytes report = utils::MakeReport(
        op::kLightingEffect, {Low8(effect->effect_id), static_cast<uint8_t>(n - 1 - i)});
    const Bytes& packet = (*packets)[i];
    // The packet starts at byte 4, behind the effect id and the countdown. The cap of 60 ends the
    // copy at byte 63 at the latest; the layouts above need at most 16.
    std::copy_n(packet.begin(), std::min<size_t>(packet.size(), 60), report.begin() + 4);
    // The first packet without a reply ends the sequence, and the later ones are not sent.
    if (!SendOne(pid, sn, std::move(report))) return std::nullopt;
  }
  return kTrue;
}

std::optional<std::string> funcStats(const std::string&, const std::string&, const Function&) {
  return kTrue;
}

std::optional<std::string> funcSetFanMode(const std::string&, const std::string&, const Function&) {
  return kTrue;
}

// No report goes to the device from here; the flags travel only in the profile request, and the
// answer does not depend on its outcome.
std::optional<std::string> funcGamingMode(const std::string&, const std::string& sn,
                                          const Function& f) {
  service::sendKeyEventProfileReq(sn, "KeyEventSetGamingMode", f.gaming_altf4, f.gaming_alttab, 0,
                                  0);
  return kTrue;
}

std::optional<std::string> funcPowerMode(const std::string& pid, const std::string& sn,
                                         const Function& f) {
  // Only the first present field is sent, in this order.
  const std::tuple<const std::optional<int64_t>*, qyx::opcodes::Opcode, std::string_view>
      kFields[] = {
      {&f.idle_mode, op::kIdleMode, "idle_mode"},
      {&f.power_saving, op::kPowerSaving, "power_saving"},
      {&f.low_power_mode, op::kLowPowerMode, "low_power_mode"}};
  // The table holds pointers into f, so the optional is reached with one dereference and its value
  // with two.
  for (const auto& [field, opcode, name] : kFields) {
    if (!field->has_value()) continue;
    // A present value that does not fit refuses the command; the loop does not move on to the next
    // field.
    if (!utils::FieldFits(name, **field)) return std::nullopt;
    return SendOne(pid, sn, utils::OneValueReport(opcode, **field));
  }
  return std::nullopt;
}

// This handler and the three after it differ only in opcode and field, and each succeeds once the
// device has replied.
std::optional<std::string> funcSetQYXLogoLED(const std::string& pid, const std::string& sn,
                                             const Function& f) {
  return SendOne(pid, sn, utils::OneValueReport(op::kLogoLed, f.mode));
}

std::optional<std::string> funcSetPollingRate(const std::string& pid, const std::string& sn,
                                              const Function& f) {
  return SendOne(pid, sn, utils::OneValueReport(op::kPollingRate, f.polling_rate));
}

std::optional<std::string> funcSetBLEHostLED(const std::string& pid, const std::string& sn,
                                             const Function& f) {
  return SendOne(pid, sn, utils::OneValueReport(op::kBluetoothHostLed, f.ble_host_led));
}

std::optional<std::string> funcSwitchDemo(const std::string& pid, const std::string& sn,
                                          const Function& f) {
  return SendOne(pid, sn, utils::OneValueReport(op::kDemoMode, f.demo_mode));
}

// Sends two values in one report, lever_index in byte 4 and switch_ in byte 5.
std::optional<std::string> funcSetLeverSwitch(const std::string& pid, const std::string& sn,
                                              const Function& f) {
  return SendOne(pid, sn,
                 utils::MakeReport(op::kLeverSwitch, {0, 0, Low8(f.lever_index), Low8(f.switch_)}));
}

// lever_index serves twice: as the report's value and, after a reply, as the lever of the profile
// record, whose profile is 0.
std::optional<std::string> funcSetLeverMode(const std::string& pid, const std::string& sn,
                                            const Function& f) {
  return ReportThenProfile(pid, sn, utils::OneValueReport(op::kLeverMode, f.lever_index),
                           "KeyEventSetCurrentLever", f.lever_index, 0);
}

}  // namespace vesk::keyboard
