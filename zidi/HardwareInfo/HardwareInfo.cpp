/*
 * Turns start and stop notifications into a repeating sampling pass and posts the results back
 * through the same centre. The constructor builds the readers with callbacks that end in
 * sendValue, initialize() hooks up the two observers, and startObserving() makes the ticker whose
 * ticks run readAll(). The ticker and its duration are shared under timerLock_, while a pass over
 * the readers holds tickLock_, so the two locks cover different work. Calling initialize() is what
 * lets notifications reach the object; until then only direct calls start it.
 */
#include "zidi/HardwareInfo/HardwareInfo.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "zidi/HardwareInfo/Kit/Log.h"
#include "zidi/HardwareInfo/NotificationNames.h"

namespace zidi {

HardwareInfo::HardwareInfo(Sources sources) : sources_(std::move(sources)) {
  // Built from sources_ and not from the parameter, which has already been moved from.
  ReaderEnvironment env{sources_.root, sources_.clock, sources_.store, sources_.smc, sources_.system, sources_.nvml};
  cpuLoadReader_ = std::make_unique<CPULoadReader>(
      ModuleType::CPU, false, false,
      [this](const std::optional<CPU_Load>& value) {
        sendValue(eventHardwareCPUUsage(), value ? value->totalUsage : 0);
      },
      env);
  cpuTempReader_ = std::make_unique<CPUTemperatureReader>(
      ModuleType::CPU, false, false,
      [this](const std::optional<double>& value) { sendValue(eventHardwareCPUTemperature(), value.value_or(0)); },
      env);
  ramUsageReader_ = std::make_unique<RAMUsageReader>(
      ModuleType::RAM, false, false,
      [this](const std::optional<RAM_Usage>& value) {
        sendValue(eventHardwareRAMUsage(), value ? value->displayValue() : 0);
      },
      env);
  gpuInfoReader_ = std::make_unique<GPUInfoReader>(
      ModuleType::GPU, false, false,
      [this](const std::optional<GPUs>& value) {
        if (!value) {
          sendValue(eventHardwareGPUUsage(), 0);
          return;
        }
        // The posted figure is the plain mean over the listed GPUs: utilisations of 30 and 50 give
        // 80 / 2 = 40.
        double sum = 0;
        int count = 0;
        for (const auto& gpu : value->activeByUtilization()) {
          sum += *gpu.utilization;
          ++count;
        }
        // No active GPU with a utilisation: 0, not 0/0.
        sendValue(eventHardwareGPUUsage(), count == 0 ? 0 : sum / count);
      },
      env);
}

// The observers go first so that a late start notification does not make a new timer. The timer is
// then ended by hand because tickLock_ is declared after timer_ and would be destroyed before it,
// leaving a running tick with a dead mutex.
HardwareInfo::~HardwareInfo() {
  startObserver_.remove();
  stopObserver_.remove();
  std::lock_guard<std::mutex> guard(timerLock_);
  timer_.reset();
}

qyx::Status HardwareInfo::initialize() {
  HW_LOG(debug, "", "HardwareInfo initialize");
  if (!sources_.center) return qyx::Error{"no notification centre"};
  auto start = sources_.center->observe(eventHardwareStartObserver(),
                                        [this](const std::string&, const platform::notify::UserInfo& userInfo) {
                                          startObserving(userInfo);
                                        });
  if (!start) return qyx::Error{start.error()};
  startObserver_ = std::move(start.value());
  auto stop = sources_.center->observe(eventHardwareStopObserver(),
                                       [this](const std::string&, const platform::notify::UserInfo&) {
                                         stopObserving();
                                       });
  if (!stop) return qyx::Error{stop.error()};
  stopObserver_ = std::move(stop.value());
  return {};
}

void HardwareInfo::startObserving(const platform::notify::UserInfo& userInfo) {
  auto entry = userInfo.find("duration");
  if (entry == userInfo.end()) return;
  auto duration = entry->second.asNumber();
  // A duration that is no finite number cannot make a period.
  if (!duration || !std::isfinite(*duration)) return;
  double d = *duration;
  HW_LOG(debug, "", "Start observing hw info, duration: " + DoubleText(d));

  std::lock_guard<std::mutex> guard(timerLock_);
  if (timer_) {
    // Requests share one timer, and only a strictly shorter duration replaces it: with 2000
    // running, 3000 or another 2000 changes nothing, while 1000 restarts it. The wait for a
    // running tick happens under timerLock_, so code run by a tick must not take that lock.
    if (!(d < creentDuration_)) return;
    creentDuration_ = d;
    timer_.reset();  // waits for a tick that is running
  } else {
    creentDuration_ = d;
  }
  // The period is 500 ms shorter than the requested duration: 2000 gives 1500, while 550 gives 50
  // and is raised to the 100 ms floor. The cap of one day keeps a huge duration within what the
  // integer cast can hold.
  double periodMs = d - 500;
  std::chrono::milliseconds period =
      periodMs < static_cast<double>(kPeriodFloor.count()) || !std::isfinite(periodMs)
          ? kPeriodFloor
          : std::chrono::milliseconds(static_cast<long long>(std::min(periodMs, 86400000.0)));
  timer_ = std::make_unique<qyx::utils::Ticker>(
      period, true,
      [this] {
        readAll();
        return true;
      },
      *sources_.clock);
}

void HardwareInfo::stopObserving() {
  HW_LOG(info, "", "Stop Hardware observer");
  std::lock_guard<std::mutex> guard(timerLock_);
  timer_.reset();
  // Back to the idle value, so creentDuration() does not go on reporting the stopped timer's
  // duration.
  creentDuration_ = std::numeric_limits<double>::infinity();
}

void HardwareInfo::readAll() {
  std::lock_guard<std::mutex> guard(tickLock_);
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::printf("--- %s ---\n", stamp);
  cpuLoadReader_->sample();
  cpuTempReader_->sample();
  gpuInfoReader_->sample();
  ramUsageReader_->sample();
  std::printf("----------------------------\n");
  // Flushed each pass, since stdout is block-buffered when it goes to a pipe or file and the lines
  // would otherwise show up late.
  std::fflush(stdout);
}

// Posts under the full name and logs under its last non-empty dotted piece. The loop walks back
// from the end: "a.b.cpu." first finds an empty piece after the final dot, then "cpu". A name that
// is empty or all dots keeps the default label. Rounding to two decimals affects the log line
// alone; the centre gets the unrounded value.
void HardwareInfo::sendValue(const std::string& name, double value) {
  std::string part = "Unknow";
  for (std::size_t end = name.size(); end > 0;) {
    auto dot = name.rfind('.', end - 1);
    std::size_t start = dot == std::string::npos ? 0 : dot + 1;
    if (end > start) {
      part = name.substr(start, end - start);
      break;
    }
    if (dot == std::string::npos) break;
    end = dot;
  }
  char shown[64];
  std::snprintf(shown, sizeof shown, "%.2f", value);
  HW_LOG(debug, "", "Send to '" + part + "', value: " + shown);
  if (!sources_.center) return;
  auto status = sources_.center->post(name, {{"value", value}});
  if (!status) HW_LOG(error, "", "post " + part + ": " + status.error());
}

double HardwareInfo::creentDuration() const {
  std::lock_guard<std::mutex> guard(timerLock_);
  return creentDuration_;
}

bool HardwareInfo::timerRunning() const {
  std::lock_guard<std::mutex> guard(timerLock_);
  return timer_ != nullptr;
}

}  // namespace zidi
