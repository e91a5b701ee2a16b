/*
 * Estimates how far a sound recording is shifted against a list of note onset times, and how
 * closely the notes then line up. The samples are reduced once to prefix sums of squared
 * sample-to-sample differences. From these come a coarse log-energy envelope, read as one value
 * per 10 ms, and a fine one, read as one per ms. The coarse envelope becomes a z-scored onset
 * strength, which coarse_lag correlates with velocity-weighted note impulses to find a whole-step
 * shift. find_strike then locates strikes in the fine envelope near isolated onsets, and their
 * median residual refines the shift; residuals within 35 ms give the spread figures, overall and
 * in up to three parts.
 */
#include "video/sync_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/median.h"
#include "video/saturate.h"

namespace tarsel {

namespace {

// Impulse indices are kept within +-2^62, so lags and lag differences never overflow.
constexpr std::int64_t index_limit = std::int64_t{1} << 62;

// Lags scored together: one buffer of floats that stays in cache.
constexpr std::int64_t lag_chunk = 65536;

// Prefix sums P of squared sample-to-sample differences (dx(0) = 0, differences in floats,
// sums in doubles), kept at every multiple of `stride` and at the end: one pass over the
// sound serves every envelope whose window ends fall on those places.
class PrefixSums {
public:
    // Each kept value is pushed before its block is summed, so kept_[j] = P[j * stride], the sum
    // of squared differences over samples 0 .. j*stride - 1. stride must be nonzero.
    template <class Samples>
    PrefixSums(const Samples& x, std::size_t stride) : n_(x.size()), stride_(stride) {
        kept_.reserve(n_ / stride_ + 1);
        double sum = 0.0;
        // Starting previous at x[0] makes the first difference 0.
        float previous = n_ > 0 ? x[0] : 0.0f;
        for (std::size_t block = 0; block < n_; block += stride_) {
            kept_.push_back(sum);
            for (std::size_t m = block, end = std::min(n_, block + stride_); m < end; ++m) {
                const float current = x[m];
                const float dx = current - previous;  // 0 for the first sample
                sum += static_cast<double>(dx) * static_cast<double>(dx);
                previous = current;
            }
        }
        // P[n], which at() returns for m == n even when n is not a multiple of the stride.
        total_ = sum;
    }
    std::size_t size() const { return n_; }
    std::size_t stride() const { return stride_; }
    // P[m] for m a multiple of the stride, or the sound's length.
    double at(std::size_t m) const { return m == n_ ? total_ : kept_[m / stride_]; }

private:
    std::size_t n_, stride_;
    std::vector<double> kept_;
    double total_ = 0.0;
};

// The envelope from prefix sums whose stride divides both hop and window / 2.
std::vector<float> envelope(const PrefixSums& p, std::size_t hop, std::size_t window) {
    // Point k is the mean squared difference over `window` samples centred on k * hop and clipped
    // to the sound, taken as a natural log with 1e-10 added so that silence stays finite. With hop
    // 160, window 320 and n 1000 there are 6 points: point 0 covers 0..160 and point 5 covers
    // 640..960.
    const std::size_t n = p.size();
    if (hop == 0 || n < hop) return {};
    std::vector<float> out(n / hop);
    const std::size_t half = window / 2;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::size_t c = k * hop;
        // Subtracting min(c, half) clips the window at 0 without unsigned wrap-around.
        const std::size_t lo = c - std::min(c, half);
        const std::size_t hi = std::min(n, c + half);
        // max(.., 1) matters only when window is 0 or 1, where hi equals lo.
        const double mean = (p.at(hi) - p.at(lo)) / static_cast<double>(std::max<std::size_t>(hi - lo, 1));
        out[k] = static_cast<float>(std::log(mean + 1e-10));
    }
    return out;
}

template <class Samples>
std::vector<float> envelope_of(const Samples& x, std::size_t hop, std::size_t window) {
    if (hop == 0 || x.size() < hop) return {};
    // With the stride gcd(hop, window / 2), every c - half and c + half is a kept multiple, or is
    // clipped to 0 or n.
    return envelope(PrefixSums(x, std::gcd(hop, window / 2)), hop, window);
}

double percentile90(std::vector<double> magnitudes) {
    std::sort(magnitudes.begin(), magnitudes.end());
    // Takes index size * 9 / 10 of the sorted values: 10 values give the largest, 20 give the 19th
    // smallest. The list must not be empty.
    return magnitudes[magnitudes.size() * 9 / 10];
}

struct KeptStrike {
    double onset;
    double residual;
};

}  // namespace

// Both sample types go through the same template; only the element type differs.
std::vector<float> log_energy_envelope(std::span<const float> x, std::size_t hop, std::size_t window) {
    return envelope_of(x, hop, window);
}

std::vector<float> log_energy_envelope(const Pcm16Samples& x, std::size_t hop, std::size_t window) {
    return envelope_of(x, hop, window);
}

// time is in seconds and e1 is indexed in ms, so a strike needs 60 points before c and 45 after.
// The baseline is the median of e1[c-60 .. c-26] and the peak the largest of e1[c-30 .. c+44]. The
// peak must rise at least 1.5 (natural log, about 4.5 times the energy), and the result is the
// first point above half the rise. Time 2.0 gives c 2000, a baseline from 1940..1974 and a search
// over 1970..2044.
std::optional<double> find_strike(std::span<const float> e1, double time) {
    const std::int64_t c = saturate_to_i64(std::round(time * 1000.0));
    const auto len = static_cast<std::int64_t>(e1.size());
    if (c < 60 || c >= len - 45) return std::nullopt;
    std::array<double, 35> baseline;
    for (std::size_t i = 0; i < baseline.size(); ++i) baseline[i] = e1[static_cast<std::size_t>(c - 60) + i];
    // Index 17 of 35 values is the median.
    std::nth_element(baseline.begin(), baseline.begin() + 17, baseline.end());
    const double base = baseline[17];
    const auto first = e1.begin() + (c - 30);
    const auto last = e1.begin() + (c + 45);
    const double peak = *std::max_element(first, last);
    const double rise = peak - base;
    if (rise < 1.5) return std::nullopt;
    const double level = base + 0.5 * rise;
    for (auto it = first; it != last; ++it)
        if (*it > level) return static_cast<double>(it - e1.begin()) / 1000.0;
    return std::nullopt;
}

// An onset is isolated when it lies more than 100 ms after the previous one and more than 60 ms
// before the next; the ends of the list count as apart.
bool is_isolated_onset(const std::vector<double>& list, std::size_t i) {
    const bool apart_before = i == 0 || list[i] - list[i - 1] > 0.1;
    const bool apart_after = i + 1 >= list.size() || list[i + 1] - list[i] > 0.06;
    return apart_before && apart_after;
}

// f[k] is the rise over two points, with falls counted as 0; f is then z-scored. sd is floored at
// 1e-6, so a flat envelope gives all zeros, and an empty one gives an empty result without
// dividing by zero.
std::vector<float> onset_strength(std::span<const float> e10) {
    const std::size_t n = e10.size();
    std::vector<float> f(n, 0.0f);
    for (std::size_t k = 2; k < n; ++k) f[k] = std::max(e10[k] - e10[k - 2], 0.0f);
    const auto count = static_cast<float>(std::max<std::size_t>(n, 1));
    float sum = 0.0f;
    for (float v : f) sum += v;
    const float mean = sum / count;
    float squares = 0.0f;
    for (float v : f) squares += (v - mean) * (v - mean);
    const float sd = std::max(std::sqrt(squares / count), 1e-6f);
    for (float& v : f) v = (v - mean) / sd;
    return f;
}

// Returns the lag with the largest sum over impulses of weight * y at index + lag, over lags from
// -largest (the latest impulse at z[0]) to n - 1. Among equal best scores the smallest lag wins,
// since offers come in ascending lag order and only a strictly greater score replaces the best.
// With no impulses, or with lo > hi, the result is 0.
std::int64_t coarse_lag(std::span<const float> z, std::span<const NoteImpulse> impulses) {
    const auto n = static_cast<std::int64_t>(z.size());
    std::int64_t largest = 0;
    if (!impulses.empty()) {
        largest = std::numeric_limits<std::int64_t>::min();
        for (const NoteImpulse& p : impulses) largest = std::max(largest, std::clamp(p.index, -index_limit, index_limit));
    }
    const std::int64_t lo = -largest, hi = n - 1;
    // n 10 with every impulse index at -20 gives lo 20 > hi 9.
    if (lo > hi) return 0;

    // y[a + 1] = Z(a) + 0.5 (Z(a - 1) + Z(a + 1)) for a in -1..n; it is 0 further out, so an
    // impulse adds nothing to a lag that puts it outside -1..n, and only those lags it
    // touches are summed (adding 0 never changes a float sum).
    std::vector<float> y(static_cast<std::size_t>(n) + 2);
    auto zat = [&](std::int64_t a) { return a >= 0 && a < n ? z[static_cast<std::size_t>(a)] : 0.0f; };
    for (std::int64_t a = -1; a <= n; ++a) y[static_cast<std::size_t>(a + 1)] = zat(a) + 0.5f * (zat(a - 1) + zat(a + 1));

    struct Touch {
        std::int64_t first, last;  // lags
        std::int64_t index;
        float weight;
    };
    std::vector<Touch> touches;
    std::vector<std::pair<std::int64_t, std::size_t>> chunk_of;  // (chunk, touch), impulses in order
    for (const NoteImpulse& p : impulses) {
        const std::int64_t index = std::clamp(p.index, -index_limit, index_limit);
        // These are the lags at which index + lag lies in -1..n, where y can be nonzero: n 100,
        // index 30 and lo -50 give -31..70.
        const std::int64_t first = std::max(lo, -1 - index), last = std::min(hi, n - index);
        if (first > last) continue;
        // Chunks are numbered from lo, and a touch that crosses chunk borders is listed in each
        // chunk.
        for (std::int64_t c = (first - lo) / lag_chunk; c <= (last - lo) / lag_chunk; ++c)
            chunk_of.emplace_back(c, touches.size());
        touches.push_back({first, last, index, p.weight});
    }
    // stable_sort keeps impulses in input order inside a chunk, so each score adds the same terms
    // in the same order and its float result does not depend on the sort.
    std::stable_sort(chunk_of.begin(), chunk_of.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // The first lag no impulse touches scores exactly 0; later untouched ones cannot beat it.
    // hi + 1: none left to offer.
    std::int64_t untouched = hi + 1;
    {
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        for (const Touch& t : touches) spans.emplace_back(t.first, t.last);
        std::sort(spans.begin(), spans.end());
        // Merges the sorted spans from lo; next ends as the first lag that no span covers.
        std::int64_t next = lo;
        for (const auto& [first, last] : spans) {
            if (first > next) break;
            next = std::max(next, last + 1);
        }
        untouched = next;
    }

    float best = std::numeric_limits<float>::lowest();
    std::int64_t best_lag = 0;
    auto offer = [&](float score, std::int64_t lag) {
        if (score > best) {
            best = score;
            best_lag = lag;
        }
    };
    std::vector<float> scores(static_cast<std::size_t>(lag_chunk));
    for (std::size_t i = 0; i < chunk_of.size();) {
        const std::int64_t chunk = chunk_of[i].first;
        const std::int64_t start = lo + chunk * lag_chunk;
        const std::int64_t end = std::min(hi, start + lag_chunk - 1);
        // An untouched lag before this chunk is offered now, so offers stay in ascending lag
        // order.
        if (untouched < start) {
            offer(0.0f, untouched);
            untouched = hi + 1;
        }
        std::fill(scores.begin(), scores.end(), 0.0f);
        for (; i < chunk_of.size() && chunk_of[i].first == chunk; ++i) {
            const Touch& t = touches[chunk_of[i].second];
            const std::int64_t from = std::max(t.first, start), to = std::min(t.last, end);
            // scores and y are separate buffers, which is what __restrict declares for the loop
            // below.
            float* __restrict s = scores.data() + (from - start);
            // from >= -1 - index keeps the y position index + from + 1 at 0 or above; to <= n -
            // index keeps it at n + 1 or below.
            const float* __restrict ys = y.data() + (t.index + from + 1);
            const float w = t.weight;
            for (std::int64_t k = 0, count = to - from + 1; k < count; ++k) s[k] += ys[k] * w;
        }
        // Untouched lags inside a touched chunk are offered here with their score of 0.
        for (std::int64_t lag = start; lag <= end; ++lag) offer(scores[static_cast<std::size_t>(lag - start)], lag);
    }
    // Here the first untouched lag lies after every touched chunk, or no chunk was touched at all.
    if (untouched <= hi) offer(0.0f, untouched);
    return best_lag;
}

// Keeps an onset and its velocity only when both are finite, so the pairs stay aligned. Onsets
// beyond the velocities are kept when finite; velocities beyond the onsets are dropped.
void drop_non_finite(std::vector<double>& onsets, std::vector<float>& vel) {
    const std::size_t paired = std::min(onsets.size(), vel.size());
    std::vector<double> kept_onsets;
    std::vector<float> kept_vel;
    kept_onsets.reserve(onsets.size());
    kept_vel.reserve(paired);
    for (std::size_t i = 0; i < paired; ++i) {
        if (std::isfinite(onsets[i]) && std::isfinite(vel[i])) {
            kept_onsets.push_back(onsets[i]);
            kept_vel.push_back(vel[i]);
        }
    }
    for (std::size_t i = paired; i < onsets.size(); ++i)
        if (std::isfinite(onsets[i])) kept_onsets.push_back(onsets[i]);
    onsets = std::move(kept_onsets);
    vel = std::move(kept_vel);
}

namespace {

template <class Samples>
SyncResult sync_search(const Samples& x, std::vector<double> onsets, std::vector<float> vel) {
    SyncResult result;
    // Less than one second of sound.
    if (x.size() < static_cast<std::size_t>(sync_sample_rate)) {
        result.why = "sound";
        return result;
    }
    drop_non_finite(onsets, vel);
    // Fewer than 8 finite onsets remain.
    if (onsets.size() < 8) {
        result.why = "notes";
        return result;
    }

    // Both envelopes' window ends fall on multiples of 16 samples.
    const PrefixSums prefix(x, 16);
    // One value per 10 ms on the time scale used below, since onsets are placed at onset * 100 and
    // the lag is divided by 100.
    const std::vector<float> e10 = envelope(prefix, 160, 320);
    const std::vector<float> z = onset_strength(e10);
    std::vector<NoteImpulse> impulses;
    for (std::size_t i = 0; i < std::min(onsets.size(), vel.size()); ++i) {
        // Only onsets that have a velocity take part in the coarse search.
        const std::int64_t index = std::clamp(saturate_to_i64(std::round(onsets[i] * 100.0)), -index_limit, index_limit);
        // Velocity sets the weight: 0 gives 0.5, 127 gives 1.0 and 254 gives 1.5.
        impulses.push_back({index, vel[i] / 254.0f + 0.5f});
    }
    // Seconds to add to an onset time to reach its place in the sound.
    const double coarse_shift = static_cast<double>(coarse_lag(z, impulses)) / 100.0;

    // One value per ms, as find_strike reads it.
    const std::vector<float> e1 = envelope(prefix, 16, 32);
    std::vector<double> thinned;
    for (double t : onsets)
        if (thinned.empty() || t - thinned.back() > 0.03) thinned.push_back(t);
    std::vector<double> isolated;
    for (std::size_t i = 0; i < thinned.size(); ++i)
        if (is_isolated_onset(thinned, i)) isolated.push_back(thinned[i]);

    std::vector<double> residuals;
    for (double t : isolated)
        if (auto s = find_strike(e1, coarse_shift + t)) residuals.push_back(*s - t - coarse_shift);
    const double shift = coarse_shift + median(residuals);

    std::vector<KeptStrike> kept;
    for (double t : isolated) {
        // A second pass around the refined shift keeps only residuals under 35 ms.
        if (auto s = find_strike(e1, shift + t)) {
            const double r = *s - t - shift;
            if (std::abs(r) < 0.035) kept.push_back({t, r});
        }
    }

    const std::size_t k = kept.size();
    result.shift = shift;
    result.strikes = static_cast<std::int64_t>(k);
    result.length = static_cast<double>(x.size()) / sync_sample_rate;
    if (k > 0) {
        std::vector<double> magnitudes;
        for (const KeptStrike& s : kept) magnitudes.push_back(std::abs(s.residual));
        result.p90 = percentile90(std::move(magnitudes)) * 1000.0;
    }
    // Each part holds ceil(k / 3) strikes: k 10 gives parts of 4, 4 and 2, k 1 gives one part and
    // k 0 gives none.
    const std::size_t size = (k + 2) / 3;
    for (std::size_t from = 0; from < k; from += size) {
        const std::size_t to = std::min(k, from + size);
        std::vector<double> signed_residuals, magnitudes;
        for (std::size_t i = from; i < to; ++i) {
            signed_residuals.push_back(kept[i].residual);
            magnitudes.push_back(std::abs(kept[i].residual));
        }
        SyncPart part;
        // A part is dated by the onset of its middle strike.
        part.time = kept[from + (to - from) / 2].onset;
        part.median = median(std::move(signed_residuals)) * 1000.0;
        part.p90 = percentile90(std::move(magnitudes)) * 1000.0;
        part.count = static_cast<std::int64_t>(to - from);
        result.parts.push_back(part);
    }
    // Fewer than 8 kept strikes marks the result with "strikes", yet the shift and the figures are
    // still filled in.
    result.why = k < 8 ? "strikes" : "";
    return result;
}

}  // namespace

// Float and 16-bit PCM sounds share one search.
SyncResult sync_samples(std::span<const float> x, std::vector<double> onsets, std::vector<float> vel) {
    return sync_search(x, std::move(onsets), std::move(vel));
}

SyncResult sync_samples(const Pcm16Samples& x, std::vector<double> onsets, std::vector<float> vel) {
    return sync_search(x, std::move(onsets), std::move(vel));
}

}  // namespace tarsel
