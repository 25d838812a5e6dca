#include "mouse/power.h"

#include <atomic>
#include <exception>

#include "mouse/mouse.h"
#include "qyx/config.h"
#include "qyx/logger.h"
#include "qyx/net.h"
#include "utils/command_sender.h"
#include "utils/xml_writer.h"

namespace vesk::mouse {
namespace {

constexpr const char* kDefaultFrameworkPort = "1042";
// A longer period could overflow the clock's arithmetic; no one waits a century for a report.
constexpr std::chrono::seconds kMaxPeriod = std::chrono::hours(24 * 365 * 100);

class SteadyClock final : public TickClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// The library's table while it exists (cleared by its destructor, so a stop that comes after the
// static objects were destroyed at process exit finds nothing).
std::atomic<PowerTickers*> library_tickers{nullptr};

struct LibraryTickers {
  PowerTickers tickers{SteadyTickClock()};
  LibraryTickers() { library_tickers.store(&tickers); }
  ~LibraryTickers() { library_tickers.store(nullptr); }
};

}  // namespace

TickClock& SteadyTickClock() {
  static SteadyClock clock;
  return clock;
}

std::string PowerEventText(const std::string& product_id, const std::string& serial_number,
                           int64_t event_index, uint8_t power, uint8_t charging) {
  const std::string inner = "<cmd>003</cmd><event_index>" + std::to_string(event_index) +
                            "</event_index><power>" + std::to_string(power) + "</power><charging>" +
                            std::to_string(charging) + "</charging>";
  return "<root><device_type key=\"1\"><device key=\"" + xml::Escape(product_id) + "\"><sn>" +
         xml::Escape(serial_number) + "</sn>" + inner + "</device></device_type></root>";
}

void Alert(const std::string& event_text) {
  (void)qyx::config::ReRead();  // a failed read keeps the values held before
  const std::string port_text = qyx::config::GetString(qyx::config::kFrameworkPortKey);
  auto port = qyx::config::ParsePort(std::string_view(port_text));
  const std::string base =
      std::string("http://127.0.0.1:") + (port.ok() ? std::to_string(*port) : kDefaultFrameworkPort);
  QLOG_DEBUG("Send Alert to Framework, body:\n%s", event_text.c_str());
  (void)qyx::net::DoGet(base, "/alert", {}, {{"msg", event_text}});
}

PowerTickers::PowerTickers(TickClock& clock) : clock_(clock) {
  // Statics the tasks use are made first, so they are destroyed after this table.
  utils::sendCommandLock();
  SteadyTickClock();
}

PowerTickers::~PowerTickers() { StopAll(); }

void PowerTickers::StopAll() {
  std::vector<std::unique_ptr<Ticker>> all;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [sn, ticker] : table_) {
      ticker->stopped = true;
      all.push_back(std::move(ticker));
    }
    table_.clear();
    for (auto& ticker : retired_) all.push_back(std::move(ticker));
    retired_.clear();
    wake_.notify_all();
  }
  // A task inside a device exchange finishes that exchange first; none runs on past this point.
  for (auto& ticker : all) {
    if (ticker->thread.joinable()) ticker->thread.join();
  }
}

PowerTickers& PowerTickers::Instance() {
  static LibraryTickers library;
  return library.tickers;
}

void StopLibraryTickers() {
  if (PowerTickers* tickers = library_tickers.load()) tickers->StopAll();
}

void PowerTickers::StopLocked(const std::string& serial_number) {
  auto it = table_.find(serial_number);
  if (it == table_.end()) return;
  it->second->stopped = true;
  retired_.push_back(std::move(it->second));
  table_.erase(it);
  wake_.notify_all();
}

void PowerTickers::ReapRetired() {
  std::lock_guard<std::mutex> one_joiner(reap_mutex_);
  std::vector<std::unique_ptr<Ticker>> ended;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->done.load()) {
        ended.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& ticker : ended) {
    if (ticker->thread.joinable()) ticker->thread.join();
  }
}

void PowerTickers::powerAutoResponseEvent(const std::string& product_id,
                                          const std::string& serial_number, bool on,
                                          int64_t timer_ms, int64_t event_index) {
  ReapRetired();
  std::lock_guard<std::mutex> hold(mutex_);
  StopLocked(serial_number);
  const int64_t seconds = timer_ms / 1000;
  if (!on || seconds <= 0) return;
  auto ticker = std::make_unique<Ticker>();
  ticker->product_id = product_id;
  ticker->serial_number = serial_number;
  ticker->event_index = event_index;
  ticker->period = std::min(std::chrono::seconds(seconds), kMaxPeriod);
  ticker->next = clock_.Now() + ticker->period;
  Ticker* raw = ticker.get();
  ticker->thread = std::thread([this, raw] { Run(raw); });
  table_[serial_number] = std::move(ticker);
}

std::vector<std::string> PowerTickers::Serials() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  for (const auto& [sn, ticker] : table_) out.push_back(sn);
  return out;
}

void PowerTickers::Wake() {
  std::lock_guard<std::mutex> hold(mutex_);
  wake_.notify_all();
}

bool PowerTickers::Stopped(const Ticker& ticker) {
  std::lock_guard<std::mutex> hold(mutex_);
  return ticker.stopped;
}

void PowerTickers::Run(Ticker* ticker) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!ticker->stopped && clock_.Now() < ticker->next) {
        clock_.WaitUntil(lock, wake_, ticker->next);
      }
      auto entry = table_.find(ticker->serial_number);
      if (ticker->stopped || entry == table_.end() || entry->second.get() != ticker) break;
      // Ticks missed while a query was slow are dropped, as a ticker does.
      const auto now = clock_.Now();
      ticker->next += ticker->period;
      if (ticker->next <= now) ticker->next = now + ticker->period;
    }
    // A failing tick is logged and the timer goes on.
    try {
      Tick(*ticker);
    } catch (const std::exception& e) {
      QLOG_ERROR("Power report failed: %s", e.what());
    } catch (...) {
      QLOG_ERROR("Power report failed");
    }
  }
  ticker->done.store(true);
}

void PowerTickers::Tick(Ticker& ticker) {
  auto reply = utils::sendCommandWithBlockLock(utils::MakeSendStep(
      ticker.product_id, ticker.serial_number, utils::MakeReport({0x12, 0x07, 0x00, 0x00})));
  // A timer stopped during the exchange reports nothing more.
  if (Stopped(ticker)) return;
  if (reply && (*reply)[0] == 0x12 && (*reply)[1] == 0x07) {
    Alert(PowerEventText(ticker.product_id, ticker.serial_number, ticker.event_index, (*reply)[4],
                         (*reply)[9]));
  } else {
    QLOG_ERROR("Failed to get power info: %s %s", ticker.product_id.c_str(),
               ticker.serial_number.c_str());
  }
}

void powerAutoResponseEvent(const std::string& product_id, const std::string& serial_number,
                            bool on, int64_t timer_ms, int64_t event_index) {
  PowerTickers::Instance().powerAutoResponseEvent(product_id, serial_number, on, timer_ms,
                                                  event_index);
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
