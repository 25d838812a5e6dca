#pragma once
// Process, registry and sysctl utilities. Outside programs run from an argument vector (never
// through a shell) with a time-out; the sysctl names read their Linux counterparts under a root.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zidi {

// Runs `path` with `arguments` through the process runner and gives its standard output as UTF-8
// text (invalid sequences replaced by U+FFFD), or none when it cannot start, fails to end within
// `timeout` (then its process group is killed) or prints nothing. Standard error goes to
// /dev/null; at most 16 MiB of output is kept.
std::optional<std::string> runProcess(const std::string& path,
                                      const std::vector<std::string>& arguments,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One integer system value by its name: "hw.logicalcpu", "hw.ncpu" (online processors),
// "hw.physicalcpu" (distinct cores of the topology), "hw.memsize" (bytes). An unknown name, or a
// source that cannot be read, prints the error to standard output and gives 0.
std::int64_t sysctlByName(const std::string& name, const std::filesystem::path& root = "/");

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string RepairUtf8(const std::string& bytes);

}  // namespace zidi
