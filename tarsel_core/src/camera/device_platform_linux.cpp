// Linux cameras are Video4Linux2 devices.
#include "camera/device_rows.h"

namespace tarsel {

const DeviceRows& platform_device_rows() { return v4l2_rows; }

}  // namespace tarsel
