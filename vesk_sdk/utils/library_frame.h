#pragma once
// What both SDK libraries share behind their exported functions: load-time set-up, log set-up,
// the reply hand-over and notification posting. None of it lets an exception escape.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk::utils {

using ProcessFn = std::optional<std::string> (*)(const std::string& request);

// Configuration and tables. A config.json that cannot be read is logged and the defaults stay
// in force: loading a library must never end its host.
void LoadTimeSetUp(void (*build_tables)());

// Log set-up to standard error plus log_file_name in the VESK folder; always 0.
int64_t StartService(const char* log_file_name);

// Reads the log switch from the configuration: non-zero logs everything, zero nothing.
void updateLogLevel();

// The reply of process(command) in a malloc'ed buffer; 0 on success, 1 otherwise.
int PostEntrypointReturn(ProcessFn process, const char* command, char** response,
                         size_t* responseLength);

void PostNotification(const char* name, const char* message);

}  // namespace vesk::utils
