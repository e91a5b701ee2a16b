/*
 * Runs a serve session over two threads sharing one instrument. A detached reader thread reads
 * framed requests, renders each "B" itself while holding the slot lock and answers 'b', then
 * passes every other tag through a RequestChannel to the main thread. The main loop pumps the
 * editor, applies restart requests when the slot lock is free, then takes one request and answers
 * O, S, T and E with lowercase tags. The slot, channel and output are held by shared_ptr so the
 * detached reader can outlive the Session. A 'Q', or the reader's end, stops the loop; quit then
 * drops the editor and the instrument before the channel stops receiving.
 */
#include "serve.h"

#if defined(_WIN32)
#include <io.h>

#include "os/windows/win.h"
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "editor.h"
#include "instrument.h"
#include "json_text.h"
#include "serve_protocol.h"

namespace tarsel::host {
namespace {

using Clock = std::chrono::steady_clock;

// The instrument shared by the two threads. The reader holds the lock for a whole "B"; the
// main thread while opening, tearing down, transferring state and handling restarts.
struct InstrumentSlot {
    std::mutex lock;
    // Empty before the first successful open and after quit or a failed open.
    std::unique_ptr<Instrument> instrument;
};

struct ServeRequest {
    char tag = 0;
    std::vector<std::uint8_t> payload;
};

// Unbounded first-in first-out hand-over from the reader to the main thread.
class RequestChannel {
public:
    // False when the receiver has gone.
    bool send(ServeRequest request) {
        std::lock_guard hold(lock_);
        // After stop_receiving, sends fail, and the reader leaves its loop.
        if (!receiving_) return false;
        queue_.push_back(std::move(request));
        // Only the main thread waits, so waking one is enough.
        ready_.notify_one();
        return true;
    }
    void sender_done() {
        std::lock_guard hold(lock_);
        sending_ = false;
        // Lets a waiting receive return ended without running out its time limit.
        ready_.notify_one();
    }
    enum class Got { request, timeout, ended };
    Got receive(ServeRequest& out, std::chrono::milliseconds limit) {
        std::unique_lock hold(lock_);
        // The predicate covers spurious wakeups and wakes both on a request and on the sender's
        // end.
        ready_.wait_for(hold, limit, [&] { return !queue_.empty() || !sending_; });
        // Queued requests are drained before ended is reported, so those sent before sender_done
        // are still handled.
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            return Got::request;
        }
        return sending_ ? Got::timeout : Got::ended;
    }
    void stop_receiving() {
        std::lock_guard hold(lock_);
        receiving_ = false;
        // Requests that were never handled are dropped here.
        queue_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<ServeRequest> queue_;
    bool sending_ = true;
    bool receiving_ = true;
};

#if defined(_WIN32)
// Straight from the descriptor's handle, past the runtime's text mode; a closed pipe
// (ERROR_BROKEN_PIPE) is the end of the requests.
bool read_fd_exact(int fd, void* data, std::size_t size) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        DWORD n = 0;
        // Capped at 2^30 so the length fits a DWORD; a shorter read just loops.
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        // Zero bytes read means end of input.
        if (!ReadFile(handle, p, step, &n, nullptr) || n == 0) return false;
        p += n;
        size -= n;
    }
    return true;
}
#else
bool read_fd_exact(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        // 0 is end of input; any other error ends the session too.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
#endif

// Renders one "B" into `out` (frames x 2 floats, silent where nothing plays), walking the
// block in chunks of the instrument's own block size.
void render_block(InstrumentSlot& slot, std::uint32_t frames, const std::vector<TimedEvent>& events,
                  std::vector<float>& out, std::vector<TimedEvent>& chunk_events) {
    // Zeroed before locking, so a missing instrument or zero frames still yields a correctly sized
    // silent reply.
    out.assign(std::size_t{frames} * 2, 0.0f);
    std::lock_guard hold(slot.lock);
    if (!slot.instrument || frames == 0) return;
    Instrument& inst = *slot.instrument;
    // A block size of 0 is taken as 1 so the loop advances.
    const std::uint64_t block = std::max<std::uint64_t>(inst.block, 1);
    for (std::uint64_t u = 0; u < frames; u += block) {
        // For 1000 frames and a block of 256, the chunks are 256, 256, 256 and 232 frames long,
        // the last starting at 768.
        const std::uint64_t length = std::min<std::uint64_t>(block, frames - u);
        const bool last = u + length >= frames;
        chunk_events.clear();
        for (const TimedEvent& e : events) {
            const auto f = static_cast<std::uint64_t>(e.frame);
            // An event at or past the block's end goes into the last chunk instead of being
            // dropped.
            if (f >= u && (last || f < u + length)) {
                TimedEvent moved = e;
                // Rebased to its chunk: frame 300 in the chunk starting at 256 becomes 44.
                moved.frame = static_cast<std::int64_t>(f - u);
                chunk_events.push_back(moved);
            }
        }
        // Output is interleaved stereo, two floats per frame, so chunk u starts at float 2u.
        process_block(inst, out.data() + 2 * u, length, chunk_events);
    }
}

// The reader thread. Nothing leaves it: memory that cannot be had for a block is answered
// with silence when the reply's buffer is there, and otherwise (or while reading a packet,
// whose end is then lost) the session ends as after "Q".
void read_requests(int in_fd, std::shared_ptr<RequestChannel> channel, std::shared_ptr<InstrumentSlot> slot,
                   std::shared_ptr<PrivateOut> out) noexcept {
    try {
        const ReadExact read_in = [in_fd](void* data, std::size_t size) { return read_fd_exact(in_fd, data, size); };
        // Buffers are reused across requests to avoid allocating for each block.
        std::vector<std::uint8_t> payload;
        std::vector<TimedEvent> events, chunk_events;
        std::vector<float> sound;
        char tag = 0;
        // Ends at end of input or on a read failure; the Q below then reaches the main thread.
        while (read_request(read_in, tag, payload)) {
            if (tag != 'B') {
                if (!channel->send({tag, std::move(payload)})) break;
                continue;
            }
            // Read before the parsing that may throw, so a failed block can still be answered at
            // its requested size.
            const std::uint32_t frames = block_request_frames(payload);
            try {
                read_block_request(payload, events);
                render_block(*slot, frames, events, sound, chunk_events);
            } catch (const std::exception&) {
                // When sound does not already hold frames x 2 floats, silence would need an
                // allocation, so the session ends: a previous block of 512 frames leaves 1024
                // floats, too few for a 1024-frame request.
                if (sound.size() != std::size_t{frames} * 2) break;
                std::fill(sound.begin(), sound.end(), 0.0f);
            }
            // The reply is the raw float memory, four bytes per float.
            out->send_packet('b', std::span(reinterpret_cast<const std::uint8_t*>(sound.data()), sound.size() * 4));
        }
    } catch (const std::exception&) {
        // Ends the session below.
    }
    try {
        // Queued so the main loop quits even when the reader stopped on an error.
        channel->send({'Q', {}});
    } catch (const std::exception&) {
        // The main thread still learns the end from sender_done.
    }
    // Called even when the Q could not be sent, so receive can still report ended.
    channel->sender_done();
}

// Takes the slot's lock, trying every 5 ms for at most `limit`.
std::unique_lock<std::mutex> lock_instrument_timed(InstrumentSlot& slot, std::chrono::milliseconds limit) {
    // One attempt is made before the deadline is set, so a limit of 0 means a single try.
    std::unique_lock hold(slot.lock, std::try_to_lock);
    const auto give_up = Clock::now() + limit;
    while (!hold.owns_lock() && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hold.try_lock();
    }
    // May come back unlocked; callers check owns_lock.
    return hold;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
    // A view of the string's bytes, valid only while the string lives.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Session {
public:
    // out_ refers to the object that out_ptr_ owns; out_ptr_ is declared first, so it is set
    // before out_ is bound.
    Session(std::shared_ptr<PrivateOut> out, std::chrono::milliseconds instrument_wait)
        : out_ptr_(std::move(out)), out_(*out_ptr_), instrument_wait_(instrument_wait) {}

    void open(const ServeRequest& request) {
        // The editor and its source go first, so nothing still refers to the instrument about to
        // be replaced.
        editor_.close();
        source_.reset();
        std::string reply;
        if (const auto req = read_open_request(request.payload)) {
            // Held through the whole open, so a "B" waits rather than rendering mid-replace; the
            // old instrument is dropped even when the open fails.
            std::lock_guard hold(slot_->lock);
            slot_->instrument.reset();
            std::string error;
            auto inst = open_instrument(req->bundle, req->cid, req->rate, req->block, req->offline, error);
            if (!inst) {
                reply = error_reply(error);
            } else {
                // State is restored before the instrument is stored in the slot and can reach the
                // reader.
                if (req->state) restore_state(inst->component.get(), inst->controller.get(), *req->state);
                reply = dump_json(Json{{"name", inst->name}, {"pedal", inst->pedal_param.has_value()}});
                slot_->instrument = std::move(inst);
            }
        } else {
            // A payload that read_open_request cannot read gets an error reply.
            reply = error_reply("message");
        }
        {
            std::lock_guard hold(slot_->lock);
            if (slot_->instrument) source_ = editor_source(*slot_->instrument);
        }
        // Exactly one 'o' reply is sent, for success and for failure alike.
        out_.send_packet('o', bytes_of(reply));
    }

    void save() {
        std::vector<std::uint8_t> blob;
        {
            // Bounded wait, so a long render on the reader cannot stall the main thread; on
            // timeout, or with no instrument, an empty blob is sent.
            auto hold = lock_instrument_timed(*slot_, instrument_wait_);
            if (hold.owns_lock() && slot_->instrument) blob = save_state(*slot_->instrument);
        }
        out_.send_packet('s', blob);
    }

    void restore(const ServeRequest& request) {
        {
            auto hold = lock_instrument_timed(*slot_, instrument_wait_);
            if (hold.owns_lock() && slot_->instrument)
                restore_state(slot_->instrument->component.get(), slot_->instrument->controller.get(), request.payload);
        }
        // The empty 't' reply is sent whether or not the state was applied.
        out_.send_packet('t', {});
    }

    void answer_failed(char tag) {
        static const std::string kNoMemory = R"({"error":"out of memory"})";
        switch (tag) {
            case 'O': out_.send_packet('o', bytes_of(kNoMemory)); break;
            case 'S': out_.send_packet('s', {}); break;
            case 'T': out_.send_packet('t', {}); break;
            case 'E': out_.send_packet('e', bytes_of(kNoMemory)); break;
            // Unknown tags get no reply, as in run.
            default: break;
        }
    }

    void quit() {
        editor_.close();
        source_.reset();
        // Locked so the instrument is not destroyed while the reader renders with it.
        std::lock_guard hold(slot_->lock);
        slot_->instrument.reset();
    }

    void run(int in_fd) {
        auto channel = std::make_shared<RequestChannel>();
        std::thread reader(read_requests, in_fd, channel, slot_, out_ptr_);
        // Detached, so the reader may still be blocked in a read after run returns; its
        // shared_ptrs keep the channel, slot and output alive.
        reader.detach();
        ServeRequest request;
        for (;;) {
            // When pump returns true, an empty 'c' packet is sent.
            if (editor_.pump()) out_.send_packet('c', {});
            {
                // try_to_lock skips restarts for this round while the reader holds the lock for a
                // block.
                std::unique_lock hold(slot_->lock, std::try_to_lock);
                if (hold.owns_lock() && slot_->instrument) apply_restart_requests(*slot_->instrument);
            }
            // Without an open editor, the wait is capped at 8 ms.
            const auto got = channel->receive(request, editor_.is_open() ? editor_.wait_limit() : std::chrono::milliseconds(8));
            if (got == RequestChannel::Got::timeout) continue;
            // The Q comes either from the client or from the reader when it ends.
            if (got == RequestChannel::Got::ended || request.tag == 'Q') break;
            try {
                switch (request.tag) {
                    case 'O': open(request); break;
                    case 'S': save(); break;
                    case 'T': restore(request); break;
                    case 'E': out_.send_packet('e', bytes_of(editor_.show(source_.get()))); break;
                    default: break;  // unknown tags get no reply
                }
            } catch (const std::exception&) {
                // Memory ran out (a state of gigabytes): the request is answered as failed.
                answer_failed(request.tag);
            }
        }
        // quit runs before stop_receiving; after that, the reader's next send fails and it stops.
        quit();
        channel->stop_receiving();
    }

private:
    std::shared_ptr<PrivateOut> out_ptr_;
    PrivateOut& out_;
    std::chrono::milliseconds instrument_wait_;
    // Shared with the reader thread for the session's length.
    std::shared_ptr<InstrumentSlot> slot_ = std::make_shared<InstrumentSlot>();
    EditorSourcePtr source_;
    // Declared after source_, so the editor is destroyed before its source.
    Editor editor_;
};

}  // namespace

// Blocks until the session ends through a Q or the end of input.
void serve_loop(std::shared_ptr<PrivateOut> out, int in_fd, std::chrono::milliseconds instrument_wait) {
    Session session(std::move(out), instrument_wait);
    session.run(in_fd);
}

}  // namespace tarsel::host
