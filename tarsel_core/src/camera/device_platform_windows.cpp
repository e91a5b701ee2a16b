// Windows cameras are DirectShow devices.
#include "camera/device_rows.h"

namespace tarsel {

const DeviceRows& platform_device_rows() { return dshow_rows; }

}  // namespace tarsel
