/*
 * Carries captured 16-bit samples from a capture thread to a writer thread and into a WAV file.
 * BlockChannel copies each sent block into fixed-size mapped slabs queued in a deque under one
 * mutex. Its preparer thread keeps a reserve of mapped, zeroed slabs so that send rarely maps
 * memory itself. receive drains slabs front to back and returns emptied ones to the reserve or
 * unmaps them. RecordingFile stages a header with length 0 and the little-endian sample bytes in a
 * fixed buffer. recording_writer drains the channel into the file and finishes it;
 * rewrite_recording_header later writes the real length.
 */
#include "mic/recording.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "os/memory.h"
#include "sound/wav.h"

namespace tarsel {

// preparer_ is the last member declared, so the thread starts only after the mutex, condition
// variables and containers exist; a slab size of 0 becomes 1 so that send's fill loop always
// advances.
BlockChannel::BlockChannel(std::size_t slab_samples, std::size_t reserve)
    : slab_samples_(std::max<std::size_t>(slab_samples, 1)), reserve_(reserve), preparer_([this] { prepare(); }) {}

BlockChannel::~BlockChannel() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the preparer cannot check its wait predicate and then sleep past
        // the change.
        stopping_ = true;
    }
    wanted_.notify_all();
    // Joined before collecting slabs: a preparer that is mid-map pushes its slab into ready_slabs_
    // before it sees stopping_, so the slab is still unmapped below.
    preparer_.join();
    std::vector<std::int16_t*> all = ready_slabs_;
    for (const Slab& slab : slabs_) all.push_back(slab.data);
    unmap(all);
}

std::int16_t* BlockChannel::map_slab() const {
    return static_cast<std::int16_t*>(os::map_backed(slab_samples_ * sizeof(std::int16_t)));
}

void BlockChannel::unmap(const std::vector<std::int16_t*>& slabs) const {
    for (std::int16_t* data : slabs) os::unmap_backed(data, slab_samples_ * sizeof(std::int16_t));
}

// Keeps `reserve_` slabs mapped and written, off the capture thread.
void BlockChannel::prepare() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Wakes when the reserve holds fewer than reserve_ slabs; receive and send both change
        // that count.
        wanted_.wait(lock, [this] { return stopping_ || ready_slabs_.size() < reserve_; });
        if (stopping_) return;
        // Mapping and zeroing happen unlocked so that send and receive are never held up by the
        // page faults of touching each page.
        lock.unlock();
        std::int16_t* data = map_slab();
        if (data) std::memset(data, 0, slab_samples_ * sizeof(std::int16_t));
        lock.lock();
        if (data) {
            ready_slabs_.push_back(data);
        } else {
            // After a failed map, waits 100 ms (or until stopping) before trying again.
            wanted_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
        }
    }
}

bool BlockChannel::send(std::span<const std::int16_t> block) {
    std::size_t done = 0;
    bool took_reserve = false;
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) return false;
        while (done < block.size()) {
            // A new slab is needed when none is queued or the last is full. With 4-sample slabs,
            // tail 3 and a 3-sample block, one sample fills the last slab and two go into a new
            // one.
            if (slabs_.empty() || slabs_.back().tail == slab_samples_) {
                Slab slab;
                if (!ready_slabs_.empty()) {
                    slab.data = ready_slabs_.back();
                    ready_slabs_.pop_back();
                    took_reserve = true;
                } else {
                    slab.data = map_slab();
                    // Stops with done short; the samples already copied stay queued and are
                    // counted below.
                    if (!slab.data) break;
                }
                slabs_.push_back(slab);
            }
            Slab& slab = slabs_.back();
            const std::size_t n = std::min(block.size() - done, slab_samples_ - slab.tail);
            std::memcpy(slab.data + slab.tail, block.data() + done, n * sizeof(std::int16_t));
            slab.tail += n;
            done += n;
        }
        queued_ += done;
    }
    // Notifications are sent after the lock is released; taking a reserve slab wakes the preparer
    // to refill it.
    if (done > 0) ready_.notify_one();
    if (took_reserve) wanted_.notify_one();
    return done == block.size();
}

bool BlockChannel::receive(std::vector<std::int16_t>& out, std::size_t most) {
    std::vector<std::int16_t*> surplus;
    out.clear();
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return queued_ > 0 || sender_closed_; });
        while (out.size() < most && queued_ > 0) {
            Slab& front = slabs_.front();
            // Bounded by the room left in `out` and by the front slab's unread samples.
            const std::size_t n = std::min(most - out.size(), front.tail - front.head);
            out.insert(out.end(), front.data + front.head, front.data + front.head + n);
            front.head += n;
            queued_ -= n;
            // The slab being filled stays until it is full.
            if (front.head == front.tail && front.tail == slab_samples_) {
                // Emptied slabs refill the reserve up to reserve_; the rest are unmapped after the
                // lock is released.
                if (ready_slabs_.size() < reserve_) {
                    ready_slabs_.push_back(front.data);
                } else {
                    surplus.push_back(front.data);
                }
                slabs_.pop_front();
            }
        }
    }
    unmap(surplus);
    // False also when `most` is 0, since nothing is taken.
    return !out.empty();
}

void BlockChannel::close_sender() {
    {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
    }
    ready_.notify_all();
}

void BlockChannel::close_receiver() {
    std::vector<std::int16_t*> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_closed_ = true;
        // Drops partly filled slabs too; the reserve stays mapped until destruction.
        for (const Slab& slab : slabs_) dropped.push_back(slab.data);
        slabs_.clear();
        queued_ = 0;
    }
    unmap(dropped);
}

std::unique_ptr<RecordingFile> RecordingFile::create(const std::string& path, std::uint16_t channels,
                                                     std::uint32_t sample_rate, std::string& error) {
    // Our own buffer decides when bytes go out; the file counts what reached it.
    std::unique_ptr<os::OutFile> file = os::OutFile::create(path, &error);
    if (!file) {
        return nullptr;
    }
    std::unique_ptr<RecordingFile> recording(new RecordingFile(std::move(file)));
    // The header gives 0 sample bytes; it only enters the buffer here.
    const auto header = wav_pcm16_header(channels, sample_rate, 0);
    recording->put(header.data(), header.size());
    return recording;
}

bool RecordingFile::flush() {
    if (used_ == 0 || failed_) return !failed_;
    if (!file_->write_all(buffer_, used_)) failed_ = true;
    // Taken from the file's own count, so finish reports what reached the file even after a failed
    // write.
    file_bytes_ = file_->written();
    used_ = 0;
    return !failed_;
}

bool RecordingFile::put(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0 && !failed_) {
        // A full buffer is flushed first; a failed flush ends the loop.
        if (used_ == buffer_size && !flush()) break;
        const std::size_t take = std::min(n, buffer_size - used_);
        std::memcpy(buffer_ + used_, bytes, take);
        used_ += take;
        bytes += take;
        n -= take;
    }
    return !failed_;
}

bool RecordingFile::write(std::span<const std::int16_t> block) {
    // Holds 256 samples per pass. Example: 600 samples go out as 512, 512 and 176 bytes.
    std::uint8_t bytes[512];
    std::size_t i = 0;
    while (i < block.size() && !failed_) {
        std::size_t n = 0;
        for (; i < block.size() && n < sizeof bytes; ++i) {
            // Cast to unsigned so the shift is defined: -2 becomes 0xFFFE and is written FE FF.
            const auto v = static_cast<std::uint16_t>(block[i]);
            bytes[n++] = static_cast<std::uint8_t>(v & 0xFF);
            bytes[n++] = static_cast<std::uint8_t>(v >> 8);
        }
        put(bytes, n);
    }
    return !failed_;
}

WriterOutcome RecordingFile::finish() {
    flush();
    if (file_ && !file_->close()) failed_ = true;
    file_.reset();
    // Example: 8236 bytes written gives 8192 sample bytes; under 44 bytes gives 0.
    return WriterOutcome{file_bytes_ > 44 ? file_bytes_ - 44 : 0, failed_};
}

WriterOutcome recording_writer(BlockChannel& channel, RecordingFile& file) {
    std::vector<std::int16_t> chunk;
    while (channel.receive(chunk, 4096)) {
        if (!file.write(chunk)) break;
    }
    // Closed after the loop so later sends return false and queued slabs are released.
    channel.close_receiver();
    return file.finish();
}

bool rewrite_recording_header(const std::string& path, std::uint16_t channels, std::uint32_t sample_rate,
                              std::uint64_t bytes) {
    const std::unique_ptr<os::OutFile> file = os::OutFile::update(path);
    if (!file) return false;
    const auto header = wav_pcm16_header(channels, sample_rate, bytes);
    const bool ok = file->write_at(0, header.data(), header.size());
    // The file is closed even when the write failed.
    return file->close() && ok;
}

}  // namespace tarsel
