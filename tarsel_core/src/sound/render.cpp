#include "sound/render.h"

#include "os/pages.h"
#include "sound/voices.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace tarsel {

unsigned mix_workers(unsigned processors) {
    return processors < 3 ? 1u : std::min(processors - 2, mix_max_workers);
}

std::size_t mix_slice_begin(std::size_t worker, std::size_t rows, unsigned workers) {
    return static_cast<std::size_t>(static_cast<unsigned __int128>(worker) * rows / workers);
}

std::uint64_t mix_frame_count(double rate, double length) {
    const double n = static_cast<double>(static_cast<float>(rate) * std::max(length, 0.0));
    if (!(n > 0.0)) {
        return 0;
    }
    return n >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                       : static_cast<std::uint64_t>(n);
}

MixFrames::MixFrames(std::size_t values) {
    if (values == 0) {
        return;
    }
    if (values > std::numeric_limits<std::size_t>::max() / sizeof(float)) {
        throw std::bad_alloc();
    }
    data_ = static_cast<float*>(os::map_zeroed(values * sizeof(float)));
    if (!data_) {
        throw std::bad_alloc();
    }
    size_ = values;
}

MixFrames::MixFrames(MixFrames&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MixFrames& MixFrames::operator=(MixFrames&& other) noexcept {
    if (this != &other) {
        os::unmap_zeroed(data_, size_ * sizeof(float));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MixFrames::~MixFrames() { os::unmap_zeroed(data_, size_ * sizeof(float)); }

namespace {

constexpr std::uint64_t no_page = std::numeric_limits<std::uint64_t>::max();
// Longer than any onset pre-roll (at most the output rate in frames, a 32-bit float).
constexpr std::uint64_t far_delay = std::uint64_t{1} << 62;

struct Entry {
    std::int64_t start;  // frame on the window's line
    SoundVoice voice;
};

struct Page {
    std::uint64_t index;
    float* frames;  // 2 x mix_block values from the worker's PagePool
};

// One worker's page buffers (2 x mix_block values each), cut from zeroed chunks of
// chunk_pages pages (2 MiB, one large page) and reused once added to the output: a fresh
// page needs no clearing, and a long render touches as little new memory as it can.
class PagePool {
public:
    float* take() {
        if (!free_.empty()) {
            float* page = free_.back();
            free_.pop_back();
            std::fill_n(page, 2 * mix_block, 0.0f);
            return page;
        }
        if (used_ == chunk_pages) {
            chunks_.emplace_back(chunk_pages * 2 * mix_block);
            used_ = 0;
        }
        return chunks_.back().data() + 2 * mix_block * used_++;
    }

    void give(float* page) { free_.push_back(page); }

private:
    static constexpr std::size_t chunk_pages = 64;
    std::vector<MixFrames> chunks_;
    std::vector<float*> free_;
    std::size_t used_ = chunk_pages;
};

struct Failed {};

// Workers render page by page (mix_block frames), every voice of the page in entry order,
// so each frame sums its voices in the same order as rendering voice after voice would.
// Worker 0 renders straight into the output; worker k > 0 renders into a page of its own
// and adds it to the output once workers 0..k-1 are past that page, so output frames sum
// the workers in worker order. A worker keeps at most `budget` such pages waiting, which
// bounds memory for unsorted or very long note lists.
class MixJob {
public:
    MixJob(const SoundInstrument& instrument, const MixRequest& request,
           std::atomic<std::uint64_t>& progress, const std::atomic<bool>& stop)
        : instrument_(instrument), request_(request), progress_(progress), stop_(stop),
          rate_(static_cast<float>(request.rate)),
          frames_(mix_frame_count(request.rate, request.length)),
          pages_(frames_ / mix_block + (frames_ % mix_block != 0)),
          rows_(request.notes.size() / mix_values_per_row),
          workers_(std::clamp(request.workers, 1u, mix_max_workers)),
          budget_(request.budget ? request.budget : pages_ / workers_ + 256), done_(workers_) {
        if (frames_ > std::numeric_limits<std::size_t>::max() / 2) {
            throw std::bad_alloc();
        }
        output_ = MixFrames(static_cast<std::size_t>(2 * frames_));
        for (auto& d : done_) {
            d.store(0);
        }
    }

    std::optional<MixFrames> run() {
        std::vector<char> ok(workers_, 0);
        std::vector<std::thread> threads;
        try {
            for (unsigned k = 0; k < workers_; ++k) {
                threads.emplace_back([this, k, &ok] { ok[k] = work(k); });
            }
        } catch (...) {
            fail();
        }
        for (auto& t : threads) {
            t.join();
        }
        if (stop_.load() || abort_.load() ||
            std::find(ok.begin(), ok.end(), 0) != ok.end()) {
            return std::nullopt;
        }
        return std::move(output_);
    }

private:
    void fail() {
        abort_.store(true);
        { std::lock_guard<std::mutex> lock(mutex_); }
        changed_.notify_all();
    }

    void check() const {
        if (stop_.load(std::memory_order_relaxed) || abort_.load(std::memory_order_relaxed)) {
            throw Failed{};
        }
    }

    void publish(unsigned k, std::uint64_t done) {
        if (done_[k].load(std::memory_order_relaxed) != done) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                done_[k].store(done, std::memory_order_release);
            }
            changed_.notify_all();
        }
    }

    // Pages below this are final for workers 0..k-1.
    std::uint64_t before(unsigned k) const {
        std::uint64_t d = no_page;
        for (unsigned j = 0; j < k; ++j) {
            d = std::min(d, done_[j].load(std::memory_order_acquire));
        }
        return d;
    }

    bool work(unsigned k) {
        try {
            render(k, entries(k));
            return true;
        } catch (...) {
            fail();
            return false;
        }
    }

    std::vector<Entry> entries(unsigned k) const {
        const auto lead = static_cast<std::int64_t>(mix_lead_in);
        const double rate = static_cast<double>(rate_);
        std::vector<Entry> list;
        std::vector<float> scratch(2 * mix_block);
        const std::size_t last = mix_slice_begin(k + 1, rows_, workers_);
        for (std::size_t i = mix_slice_begin(k, rows_, workers_); i < last; ++i) {
            check();
            const double* row = request_.notes.data() + mix_values_per_row * i;
            const std::int64_t s = signed_frames_of((row[0] - request_.from) * rate);
            const std::int64_t e = signed_frames_of((row[1] - request_.from) * rate);
            const std::int64_t span = saturating_sub(e, s);
            const std::int64_t held = span >= 1 ? span : 0;
            const std::int32_t key = key_of(row[2]);
            const std::int32_t velocity = velocity_of(row[3]);
            const std::int64_t seed = i < request_.seeds.size() ? request_.seeds[i] : 0;

            const std::uint64_t release_at =
                saturating_add(static_cast<std::uint64_t>(held), mix_lead_in);
            for (SoundVoice& v : voices_for_note_on(instrument_, key, velocity, seed, 0,
                                                    far_delay, rate_)) {
                lead_in(v, scratch);
                if (v.stage < stage_release) {
                    v.release = release_at > v.wait ? release_at - v.wait : 0;
                }
                list.push_back({saturating_sub(s, lead), v});
            }
            // A NaN length holds the note for no time rather than making the gain NaN.
            const double length = row[1] - row[0];
            const auto held_seconds = static_cast<float>(length > 0.0 ? length : 0.0);
            for (SoundVoice& v :
                 voices_for_note_off(instrument_, key, velocity, seed ^ release_seed_mix,
                                     held_seconds, far_delay, rate_)) {
                lead_in(v, scratch);
                list.push_back({saturating_sub(saturating_add(s, held), lead), v});
            }
        }
        return list;
    }

    // Voices are started with a delay no onset pre-roll reaches, so that none is rendered
    // inside start_voice; this gives them the lead-in delay instead, running the part of a
    // pre-roll longer than the lead-in here, block by block, so that a stop is seen. The
    // voice ends up exactly as start_voice with the lead-in delay would leave it.
    void lead_in(SoundVoice& v, std::vector<float>& scratch) const {
        const std::uint64_t pre_roll = far_delay - v.wait;
        if (pre_roll <= mix_lead_in) {
            v.wait = mix_lead_in - pre_roll;
            return;
        }
        v.wait = 0;
        for (std::uint64_t left = pre_roll - mix_lead_in; left > 0;) {
            check();
            const std::uint64_t n = std::min(left, mix_block);
            std::fill_n(scratch.begin(), 2 * n, 0.0f);
            if (!render_voice(v, instrument_, scratch.data(), n)) {
                return;
            }
            left -= n;
        }
    }

    void finished(std::size_t count = 1) { progress_.fetch_add(count); }

    void render(unsigned k, std::vector<Entry> list) {
        std::vector<float> scratch(2 * mix_block);
        std::vector<std::uint32_t> order;
        order.reserve(list.size());
        for (std::uint32_t i = 0; i < list.size(); ++i) {
            Entry& e = list[i];
            if (e.start < 0) {
                // Before the window: run the voice up to frame 0, its output thrown away.
                auto left = static_cast<std::uint64_t>(-(e.start + 1)) + 1;
                bool lives = true;
                while (left > 0 && lives) {
                    check();
                    const std::uint64_t n = std::min(left, mix_block);
                    std::fill_n(scratch.begin(), 2 * n, 0.0f);
                    lives = render_voice(e.voice, instrument_, scratch.data(), n);
                    left -= n;
                }
                e.start = 0;
                if (!lives) {
                    finished();
                    continue;
                }
            }
            if (static_cast<std::uint64_t>(e.start) >= frames_) {
                finished();  // begins after the window
                continue;
            }
            order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            return list[a].start < list[b].start;
        });

        std::deque<Page> waiting;
        PagePool pool;
        const auto flush = [&](bool block_until_empty, std::size_t keep) {
            while (!waiting.empty()) {
                if (before(k) <= waiting.front().index) {
                    if (!block_until_empty && waiting.size() <= keep) {
                        return;
                    }
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait_for(lock, std::chrono::milliseconds(5), [&] {
                        return before(k) > waiting.front().index || stop_.load() ||
                               abort_.load();
                    });
                    lock.unlock();
                    check();
                    continue;
                }
                Page& p = waiting.front();
                float* out = output_.data() + 2 * mix_block * p.index;
                const std::size_t values = std::min<std::uint64_t>(
                    2 * mix_block, 2 * (frames_ - mix_block * p.index));
                for (std::size_t j = 0; j < values; ++j) {
                    out[j] += p.frames[j];
                }
                pool.give(p.frames);
                waiting.pop_front();
            }
        };

        std::vector<std::uint32_t> active;
        std::size_t next = 0;
        std::uint64_t page = 0;
        while (true) {
            if (active.empty()) {
                if (next == order.size()) {
                    break;
                }
                page = std::max(page, static_cast<std::uint64_t>(list[order[next]].start) / mix_block);
            }
            if (page >= pages_) {
                break;
            }
            check();
            while (next < order.size() &&
                   static_cast<std::uint64_t>(list[order[next]].start) / mix_block <= page) {
                active.insert(std::lower_bound(active.begin(), active.end(), order[next]),
                              order[next]);
                ++next;
            }
            const std::uint64_t first = page * mix_block;
            const std::uint64_t n = std::min(mix_block, frames_ - first);
            float* target;
            if (k == 0) {
                target = output_.data() + 2 * first;
            } else {
                waiting.push_back({page, pool.take()});
                target = waiting.back().frames;
            }
            std::size_t kept = 0;
            for (std::uint32_t index : active) {
                Entry& e = list[index];
                const std::uint64_t skip =
                    static_cast<std::uint64_t>(e.start) > first ? e.start - first : 0;
                if (render_voice(e.voice, instrument_, target + 2 * skip, n - skip)) {
                    active[kept++] = index;
                } else {
                    finished();
                }
            }
            active.resize(kept);
            ++page;
            if (k > 0) {
                flush(false, budget_);
                publish(k, waiting.empty() ? page : waiting.front().index);
            } else {
                publish(k, page);
            }
        }
        // Voices still sounding at the window's end are cut there.
        finished(active.size() + (order.size() - next));
        flush(true, 0);
        publish(k, no_page);
    }

    const SoundInstrument& instrument_;
    const MixRequest& request_;
    std::atomic<std::uint64_t>& progress_;
    const std::atomic<bool>& stop_;
    const float rate_;
    const std::uint64_t frames_;
    const std::uint64_t pages_;
    const std::size_t rows_;
    const unsigned workers_;
    const std::size_t budget_;
    MixFrames output_;
    std::vector<std::atomic<std::uint64_t>> done_;  // per worker: its pages below are final
    std::atomic<bool> abort_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace

std::optional<MixFrames> render_mix(const SoundInstrument& instrument,
                                             const MixRequest& request,
                                             std::atomic<std::uint64_t>& progress,
                                             const std::atomic<bool>& stop) {
    try {
        MixJob job(instrument, request, progress, stop);
        return job.run();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

}  // namespace tarsel
