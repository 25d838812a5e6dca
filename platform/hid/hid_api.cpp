#include "platform/hid/hid_api.h"

namespace platform::hid {

const HidApi& RealHidApi() {
  static const HidApi api{
      .init = hid_init,
      .enumerate = hid_enumerate,
      .free_enumeration = hid_free_enumeration,
      .open_path = hid_open_path,
      .write = hid_write,
      .read = hid_read,
      .read_timeout = hid_read_timeout,
      .close = hid_close,
      .error = hid_error,
      .get_manufacturer_string = hid_get_manufacturer_string,
      .get_product_string = hid_get_product_string,
      .get_serial_number_string = hid_get_serial_number_string,
  };
  return api;
}

}  // namespace platform::hid
