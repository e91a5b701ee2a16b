// The bridge's readers of the host program's output: reply packets read through a stream
// that hands its bytes out in arbitrary read sizes, the scan listing and progress lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "os/streams.h"
#include "plugins/host_runs.h"
#include "plugins/wire.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

// The input's bytes, handed out in steps whose sizes come from the input's first bytes.
class StepStream final : public tarsel::os::InStream {
public:
    StepStream(const std::uint8_t* data, std::size_t size, const std::uint8_t* steps, std::size_t step_count)
        : data_(data), size_(size), steps_(steps), step_count_(step_count) {}
    std::ptrdiff_t read(void* out, std::size_t want) override {
        if (at_ == size_) return 0;
        std::size_t step = step_count_ == 0 ? want : std::size_t{steps_[turn_++ % step_count_]} + 1;
        step = std::min({step, want, size_ - at_});
        std::memcpy(out, data_ + at_, step);
        at_ += step;
        return static_cast<std::ptrdiff_t>(step);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    const std::uint8_t* steps_;
    std::size_t step_count_;
    std::size_t at_ = 0;
    std::size_t turn_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarsel::plugins;
    const std::size_t step_count = size == 0 ? 0 : std::min<std::size_t>(data[0] % 8, size - 1);
    StepStream in(data + 1 + step_count, size == 0 ? 0 : size - 1 - step_count, data + (size == 0 ? 0 : 1), step_count);
    std::size_t total = 0;
    while (const auto packet = read_packet(in)) {
        total += 5 + packet->payload.size();
        require(total <= size);
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const ScanEntry& e : parse_scan_output(text)) require(e.sub.find("Instrument") != std::string::npos);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        progress_frames(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
