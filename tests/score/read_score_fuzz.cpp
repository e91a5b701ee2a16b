// Any bytes: read_score returns a score or an error code, and a score converts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "score/read_score.h"
#include "score/score_dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tarsel::ScoreResult r = tarsel::read_score({data, size});
    if (r.error.empty()) {
        const tarsel::ValueDict d = tarsel::score_to_dictionary(r.score);
        if (d.size() != 5) std::abort();
    } else if (r.error != tarsel::kErrNotScore && r.error != tarsel::kErrScoreTimewise) {
        std::abort();
    }
    return 0;
}
