// The host program's readers of files the bridge writes: the notes file of "render", the
// job file of "video" (both JSON) and the Base64 of saved states inside them.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base64.h"
#include "render_input.h"

namespace {

using tarsel::host::TimedEvent;

void require(bool holds) {
    if (!holds) std::abort();
}

void require_sorted(const std::vector<TimedEvent>& events) {
    for (std::size_t i = 1; i < events.size(); ++i) require(events[i - 1].frame <= events[i].frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarsel::host;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    require_sorted(notes_file_events(text, 48000));
    require_sorted(notes_file_events(text, 44100.5));

    if (const auto job = read_job_file(text)) {
        require(job->length >= 0);
        require(!job->state || !job->state->empty());
        require_sorted(job_events(*job, true));
        require_sorted(job_events(*job, false));
    }

    // Only canonical text decodes, so it encodes back to itself; any bytes survive the
    // round trip.
    if (const auto bytes = base64_decode(text)) require(base64_encode(*bytes) == text);
    const auto back = base64_decode(base64_encode(std::span(data, size)));
    require(back && back->size() == size && std::equal(back->begin(), back->end(), data));
    return 0;
}
