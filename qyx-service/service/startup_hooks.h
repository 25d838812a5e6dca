#pragma once
// What start-up calls of the registry, hot-plug monitor and HTTP API. The bodies in
// startup_hooks_placeholder.cpp stand in until the registry (service/registry.cpp) and the HTTP
// API (api/) define these; whoever defines them deletes that placeholder file.
#include <functional>
#include <string>

#include "qyx-service/service/backends.h"
#include "qyx-service/service/device.h"

namespace qyx::service {

// A function of one serial number: the keyboard or mouse timer clean-up.
using TimerCleanup = std::function<void(const std::string&)>;

// Keeps the callbacks and starts the monitor on a hot-plug source of `backends` (a new, empty
// device map); returns at once.
void Start(EventHandler handler, TimerCleanup keyboard_cleanup, TimerCleanup mouse_cleanup,
           const Backends& backends);
// The first step of a stop, from any thread while the life still runs: closes every device of this
// life's monitor (and those still opening) without waiting for the command lock, so an exchange
// or query waiting for a device ends at once; arrivals after it are not opened. Stop still ends
// the monitor and announces the devices.
void CloseDevices();
// Ends this life's monitor: stops and joins its task, closes every transport and posts
// device.disconnected for each of their devices, so nothing of this life (monitor, readers)
// runs into the next start and no listener keeps a device that is gone. Start-up calls it when
// serving ends.
void Stop();

}  // namespace qyx::service

namespace qyx::api {

// Creates the Api object and registers its routes on the first call of the process, then runs
// the HTTP server (port search from 1450) and blocks until serving ends or Shutdown is called.
void Serve();
// Makes a running or the next Serve return (tests and the host's shutdown use it).
void Shutdown();

}  // namespace qyx::api
