// The exported entry function that the extension configuration names.
#include "core/entry.h"

extern "C" __attribute__((visibility("default"))) unsigned char tarsel_core_init(const void* get_proc_address,
                                                                               void* library,
                                                                               void* initialization) {
    return tarsel::extension_entry(get_proc_address, library, initialization) ? 1 : 0;
}
