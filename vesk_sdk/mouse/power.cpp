#include "mouse/power.h"

#include <atomic>

#include "mouse/mouse.h"
#include "qyx/alert.h"
#include "qyx/config.h"
#include "qyx/records.h"
#include "utils/command_sender.h"

namespace vesk::mouse {
namespace {

// The library's table while it exists (cleared by its destructor, so a stop that comes after the
// static objects were destroyed at process exit finds nothing).
std::atomic<qyx::utils::PowerTickers*> library_tickers{nullptr};

// Makes the function-local statics a tick uses (the library's exchange lock, the clock, the
// configuration store, the record tables of a send), so that they are destroyed after the table
// at process exit, when a library that is never unloaded goes without its destructor function.
bool MakeStaticsOfATick() {
  utils::sendCommandLock();
  qyx::utils::SystemClock();
  (void)qyx::config::GetString(qyx::config::kFrameworkPortKey);
  (void)qyx::records::CommandReq{}.ToJson();
  (void)qyx::records::CommandResp::FromJson("{}");
  return true;
}

struct LibraryTickers {
  bool statics_made = MakeStaticsOfATick();
  qyx::utils::PowerTickers tickers{qyx::utils::kMousePower};
  LibraryTickers() { library_tickers.store(&tickers); }
  ~LibraryTickers() { library_tickers.store(nullptr); }
};

std::optional<qyx::utils::Bytes> ExchangeUnderLibraryLock(const std::string& product_id,
                                                          const std::string& serial_number,
                                                          const qyx::utils::Bytes& report) {
  return utils::sendCommandWithBlockLock(utils::MakeSendStep(product_id, serial_number, report));
}

}  // namespace

qyx::utils::PowerTickers& LibraryPowerTickers() {
  static LibraryTickers library;
  return library.tickers;
}

void StopLibraryTickers() {
  if (qyx::utils::PowerTickers* tickers = library_tickers.load()) tickers->Clear("all");
}

void powerAutoResponseEvent(qyx::utils::PowerTickers& tickers, qyx::utils::Clock& clock,
                            const std::string& product_id, const std::string& serial_number, bool on,
                            int64_t timer_ms, int64_t event_index) {
  if (!on) {
    tickers.Clear(serial_number);
    return;
  }
  tickers.Start(product_id, serial_number, timer_ms, event_index, ExchangeUnderLibraryLock, qyx::vesk::Alert, clock);
}

void powerAutoResponseEvent(const std::string& product_id, const std::string& serial_number,
                            bool on, int64_t timer_ms, int64_t event_index) {
  powerAutoResponseEvent(LibraryPowerTickers(), qyx::utils::SystemClock(), product_id, serial_number, on,
                         timer_ms, event_index);
}

std::optional<std::string> funcSetAutoResponseEvent(const std::string& product_id,
                                                    const std::string& serial_number,
                                                    const Function& f) {
  if (!serial_number.empty()) {
    powerAutoResponseEvent(product_id, serial_number, f.on_off != 0, f.timer, f.event_index);
  }
  return std::string("true");
}

}  // namespace vesk::mouse
