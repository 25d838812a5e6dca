/*
 * Does the work behind the exported functions inside qyx::Guarded, whose reporter, installed at
 * load time, writes caught failures to the log. LoadTimeSetUp reads the configuration and builds
 * the tables; StartService reads the configuration again and sets up logging. A command then
 * passes from PostEntrypointReturn through the given process function, and its reply leaves in a
 * malloc'ed buffer.
 */
#include "utils/library_frame.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qyx/config.h"
#include "qyx/guarded.h"
#include "qyx/logger.h"
#include "utils/xml_reader.h"

#ifdef VESK_SDK_HAVE_NOTIFY
#include "platform/notify/notify.h"
#endif

namespace vesk::utils {
namespace {

void SetUpConfig() {
  if (auto st = qyx::config::InitConfig(); !st.ok()) {
    QLOG_ERROR("Failed to read config: %s", st.error().c_str());
  }
}

std::optional<std::string> execCommand(ProcessFn process, const std::string& request) {
  auto reply = process(request);
  if (!reply) QLOG_DEBUG("get response empty");
  return reply;
}

}  // namespace

void LoadTimeSetUp(void (*build_tables)()) {
  // Failures caught at this library's boundaries go to its log.
  qyx::SetGuardReporter([](const char* where, const char* what) noexcept {
    // The reporter is noexcept, so an exception from logging itself would terminate the host; it
    // is swallowed here.
    try {
      QLOG_ERROR("%s failed: %s", where, what);
    } catch (...) {
    }
  });
  qyx::Guarded("Library set-up", [&] {
    // Both steps share one guarded call, so an exception while reading the configuration skips the
    // tables too; a mere error status does not.
    SetUpConfig();
    build_tables();
  });
}

void updateLogLevel() {
  uint64_t enabled = qyx::config::GetUint(qyx::config::kEnableLogKey);
  qyx::log::SetGlobalLevel(enabled != 0 ? qyx::log::Level::Debug : qyx::log::Level::Disabled);
}

int64_t StartService(const char* log_file_name) {
  qyx::Guarded("StartService", [&] {
    SetUpConfig();
    qyx::log::InitLogger();
    auto folder = qyx::config::GetApplicationSupportPath("VESK");
    if (!folder.ok() || folder->empty()) {
      QLOG_DEBUG("Failed to get application support path");
    } else {
      // Log files are created 0644: other users have no business writing to them.
      auto sink = qyx::log::OpenFileSink(*folder + "/" + log_file_name);
      if (sink.ok()) {
        // If the file cannot be opened, the logger set up by InitLogger above stays in use.
        qyx::log::InitLoggerWithWriter(*sink);
      } else {
        QLOG_DEBUG("Failed to open log file");
      }
    }
    // Applied after the configuration was read afresh, and before the start line, which therefore
    // appears only when the switch is on.
    updateLogLevel();
    QLOG_DEBUG("=== StartService ===");
  });
  return 0;
}

int PostEntrypointReturn(ProcessFn process, const char* command, char** response,
                         size_t* responseLength) {
  // Without both output pointers the reply could not be handed over, so the command is not run at
  // all.
  if (response == nullptr || responseLength == nullptr) return 1;
  std::optional<std::string> reply = qyx::Guarded(
      "Command",
      [&]() -> std::optional<std::string> {
        // A null command is treated as empty text and still reaches process, which decides what to
        // make of it.
        std::string_view text = command ? std::string_view(command) : std::string_view();
        // Checked on the view, before the text is copied into a string and parsed.
        if (text.size() > xml::kMaxDocumentBytes) {
          QLOG_ERROR("Command too large: %zu bytes", text.size());
          return std::nullopt;
        }
        return execCommand(process, std::string(text));
      },
      std::optional<std::string>());
  if (!reply) {
    QLOG_DEBUG("Post_EntrypointReturn failed");
    return 1;
  }
  // The extra byte holds a terminating NUL that responseLength leaves out: a reply of 3 characters
  // takes 4 bytes and reports 3. When 1 is returned, neither output has been written.
  char* buffer = static_cast<char*>(std::malloc(reply->size() + 1));
  if (buffer == nullptr) std::abort();
  std::memcpy(buffer, reply->data(), reply->size());
  buffer[reply->size()] = '\0';
  *response = buffer;
  *responseLength = reply->size();
  QLOG_DEBUG("Post_EntrypointReturn success");
  return 0;
}

void PostNotification(const char* name, const char* message) {
  qyx::Guarded("postNotification", [&] {
    // A null name or message becomes an empty string, because building a std::string from null is
    // undefined.
    const std::string n = name ? name : "";
    const std::string m = message ? message : "";
    QLOG_INFO("postNotification called");
    QLOG_INFO("Posting notification: %s with message: %s", n.c_str(), m.c_str());
#ifdef VESK_SDK_HAVE_NOTIFY
    auto center = platform::notify::DistributedCenter::Create();
    if (!center.ok()) {
      QLOG_ERROR("postNotification: %s", center.error().c_str());
      return;
    }
    if (auto st = (*center)->post(n, platform::notify::UserInfo{{"message", m}}); !st.ok()) {
      QLOG_ERROR("postNotification: %s", st.error().c_str());
    }
#else
    QLOG_ERROR("postNotification: no notification centre in this build");
#endif
  });
}

}  // namespace vesk::utils
