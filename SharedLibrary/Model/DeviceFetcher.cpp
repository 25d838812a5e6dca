#include "SharedLibrary/Model/DeviceFetcher.h"

#include <curl/curl.h>

#include "SharedLibrary/Logger/VESKLog.h"
#include "SharedLibrary/VESKConfig.h"

namespace vesk::shared {

namespace {

constexpr int kDefaultPort = 1450;

struct Body {
  std::string data;
  bool tooLarge = false;
};

size_t OnData(char* ptr, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->data.size() + n > kMaxDeviceListSize) {
    body->tooLarge = true;
    return 0;  // ends the transfer
  }
  body->data.append(ptr, n);
  return n;
}

}  // namespace

qyx::Result<std::string> HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) return qyx::Error{"the HTTP client could not start"};
  Body body;
  char errors[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (body.tooLarge) return qyx::Error{"the reply is too large"};
  if (code != CURLE_OK) return qyx::Error{errors[0] ? std::string(errors) : std::string(curl_easy_strerror(code))};
  return std::move(body.data);
}

int DeviceServicePort() {
  auto port = VESKConfig::readConfigValue("port").asInteger();
  if (port && *port >= 1 && *port <= 65535) return static_cast<int>(*port);
  return kDefaultPort;
}

DeviceFetcher::DeviceFetcher() : DeviceFetcher(Options{}) {}

DeviceFetcher::DeviceFetcher(Options options) : options_(std::move(options)) {
  // Not owned: the process's boot-time clock lives as long as the process.
  if (!options_.clock) options_.clock = std::shared_ptr<qyx::utils::Clock>(std::shared_ptr<void>(), &qyx::utils::BootClock());
}

VESKLog& DeviceFetcher::logger() const { return options_.logger ? *options_.logger : VESKLog::shared(); }

std::vector<Device> DeviceFetcher::fetchDevices(std::stop_token stop) const {
  VESKLog& log = logger();
  for (int failed = 0; failed < kAttempts; ++failed) {
    log.debug("Fetch Device times: " + std::to_string(failed));
    const std::string url = "http://127.0.0.1:" + std::to_string(DeviceServicePort()) + "/device/list";
    std::string problem;
    if (auto body = HttpGet(url, options_.requestTimeout)) {
      if (auto list = DecodeDeviceList(body.value())) {
        for (const auto& skipped : list.value().skipped) log.info("Skipped listed device: " + skipped);
        log.debug("Fetched Device Count: " + std::to_string(list.value().devices.size()));
        return std::move(list.value().devices);
      } else {
        problem = list.error();
      }
    } else {
      problem = body.error();
    }
    log.error("Request helper tool error: " + problem);
    options_.clock->SleepFor(kRetryPause, stop);
  }
  return {};
}

std::future<std::vector<Device>> DeviceFetcher::fetchDevicesAsync() const {
  return std::async(std::launch::async, [options = options_] { return DeviceFetcher(options).fetchDevices(); });
}

}  // namespace vesk::shared
