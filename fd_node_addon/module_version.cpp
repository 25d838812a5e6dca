// The Node-API version the add-on is built against, asked by Node before it registers the module.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1(void) { return 8; }
