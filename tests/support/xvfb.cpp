#include "tests/support/xvfb.h"

#include <chrono>

#include "tests/support/wait_for.h"

namespace qyx::testing {

std::unique_ptr<Xvfb> Xvfb::Start(const XvfbOptions& options) {
  std::unique_ptr<Xvfb> xvfb(new Xvfb());
  // -displayfd: Xvfb takes the first free display number and writes it to that descriptor once
  // the server accepts connections, so no number is guessed and no start-up wait is needed.
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  auto server = Process::Start({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                               std::nullopt, Output::kCapture);
  if (!server) return nullptr;
  xvfb->server_.emplace(std::move(*server));
  const auto number = xvfb->server_->ReadLine(std::chrono::seconds(20));
  if (!number || number->empty()) return nullptr;
  xvfb->display_ = ":" + *number;
  if (options.tray) {
    auto tray = Process::Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                "--height", "24", "--SetDockType", "true", "--transparent", "false"},
                               EnvironmentWith({xvfb->DisplayEnv()}), Output::kCapture);
    if (!tray) return nullptr;
    xvfb->tray_.emplace(std::move(*tray));
  }
  return xvfb;
}

Xvfb::~Xvfb() {
  if (tray_) tray_->Stop(std::chrono::seconds(2));
  if (server_) server_->Stop(std::chrono::seconds(2));
}

}  // namespace qyx::testing
