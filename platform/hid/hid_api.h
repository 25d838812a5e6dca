#pragma once
// The seam between the device service and hidapi: every hidapi call goes through one of these
// tables. Production binds it to hidapi's hidraw backend; the device simulator provides its own.
#include <cstddef>
#include <cwchar>

#include <hidapi/hidapi.h>

namespace platform::hid {

struct HidApi {
  int (*init)();
  hid_device_info* (*enumerate)(unsigned short vendor_id, unsigned short product_id);
  void (*free_enumeration)(hid_device_info* devs);
  hid_device* (*open_path)(const char* path);
  int (*write)(hid_device* dev, const unsigned char* data, size_t length);
  int (*read)(hid_device* dev, unsigned char* data, size_t length);
  int (*read_timeout)(hid_device* dev, unsigned char* data, size_t length, int milliseconds);
  void (*close)(hid_device* dev);
  const wchar_t* (*error)(hid_device* dev);
  int (*get_manufacturer_string)(hid_device* dev, wchar_t* string, size_t maxlen);
  int (*get_product_string)(hid_device* dev, wchar_t* string, size_t maxlen);
  int (*get_serial_number_string)(hid_device* dev, wchar_t* string, size_t maxlen);
  // Ends a read that is blocked on dev (read, or read_timeout with a time other than 0): it
  // returns 0. Without a blocked read, the next such read returns 0 at once. Safe while another
  // thread is inside a call with dev; never after close. nullptr: a table whose reads cannot be
  // woken (the layer then reads in short slices).
  void (*wake)(hid_device* dev);
};

// The table bound to the real hidapi (hidraw). A read without time-out waits on the hidraw node
// and an event fd together, so that wake can end it.
const HidApi& RealHidApi();

}  // namespace platform::hid
