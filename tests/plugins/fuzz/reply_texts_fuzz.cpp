// The bridge's reading of the JSON texts of the host program's open ("o") and window ("e")
// replies: any bytes give an error text and a pedal flag, and both readings agree on the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugins/wire.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarsel::plugins;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const OpenReply open = read_open_reply(text);
    const std::string window = read_window_reply(text);
    require(open.error == window);
    // The error text is a JSON string of the input, never longer than the input.
    require(open.error.size() <= size);
    return 0;
}
