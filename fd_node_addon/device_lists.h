/*
 * Declares the Node-API entry points that return the connected devices as JavaScript arrays.
 */
#pragma once
// getConnectUsbDeviceList and getConnectBtDeviceList.
#include <napi.h>

namespace fd_addon {

Napi::Value NapiWarpGetConnectUsbDeviceList(const Napi::CallbackInfo& info);
Napi::Value NapiWarpGetConnectBtDeviceList(const Napi::CallbackInfo& info);

}  // namespace fd_addon
