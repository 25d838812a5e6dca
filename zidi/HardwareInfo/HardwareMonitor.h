#pragma once
// The hardware monitor as a program runs it: the publisher with the SMC connection and the system
// kit it reads, all reading /proc and /sys under one folder.
#include <filesystem>
#include <memory>

#include "zidi/HardwareInfo/HardwareInfo.h"

namespace zidi {

struct HardwareMonitor {
  HardwareMonitor(const std::filesystem::path& root, platform::notify::Center* center, Store* store)
      : smc(SMC::openConnection(root)),
        system(root),
        publisher(HardwareInfo::Sources{root, center, &qyx::utils::SystemClock(), store, smc.get(), &system}) {}

  std::unique_ptr<SMC> smc;
  SystemKit system;
  HardwareInfo publisher;
};

}  // namespace zidi
