// A bounded single-producer, single-consumer queue with two ends: the sender blocks while
// the queue is full, the receiver takes with or without a time-out. Dropping the receiver
// makes every later or waiting send fail; dropping the sender marks the queue finished once
// it is empty. Used to hand decoded pictures from a reader thread to their owner without
// copying them. Each end belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarsel {

template <class T>
class BoundedQueue {
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<T> items;
        std::size_t capacity = 1;
        bool sender_gone = false;
        bool receiver_gone = false;
    };

public:
    enum class Taken { item, empty, finished };

    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            close();
            shared_ = std::move(other.shared_);
            return *this;
        }
        ~Sender() { close(); }

        // Waits while the queue is full. False, and `item` dropped, when the receiver is gone.
        bool send(T item) {
            std::unique_lock guard(shared_->lock);
            shared_->changed.wait(guard, [&] {
                return shared_->receiver_gone || shared_->items.size() < shared_->capacity;
            });
            if (shared_->receiver_gone) return false;
            shared_->items.push_back(std::move(item));
            shared_->changed.notify_all();
            return true;
        }

    private:
        void close() {
            if (!shared_) return;
            {
                std::lock_guard guard(shared_->lock);
                shared_->sender_gone = true;
            }
            shared_->changed.notify_all();
            shared_.reset();
        }
        std::shared_ptr<Shared> shared_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            close();
            shared_ = std::move(other.shared_);
            return *this;
        }
        ~Receiver() { close(); }

        // Takes the oldest item into `out` without waiting: `item`, or `empty` while the
        // sender may still send, or `finished` once it is gone and nothing is queued.
        Taken try_take(T& out) { return take_until(out, std::nullopt); }

        // As try_take, but waits until `deadline` for an item (a queued one is taken even
        // when the deadline has passed); `empty` when it expired first.
        Taken take_until(T& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
            std::unique_lock guard(shared_->lock);
            auto ready = [&] { return !shared_->items.empty() || shared_->sender_gone; };
            if (deadline) shared_->changed.wait_until(guard, *deadline, ready);
            if (!shared_->items.empty()) {
                out = std::move(shared_->items.front());
                shared_->items.pop_front();
                shared_->changed.notify_all();
                return Taken::item;
            }
            return shared_->sender_gone ? Taken::finished : Taken::empty;
        }

    private:
        void close() {
            if (!shared_) return;
            std::deque<T> dropped;
            {
                std::lock_guard guard(shared_->lock);
                shared_->receiver_gone = true;
                dropped.swap(shared_->items);
            }
            shared_->changed.notify_all();
            shared_.reset();
        }
        std::shared_ptr<Shared> shared_;
    };

    // A new queue holding at most `capacity` items (at least 1).
    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto shared = std::make_shared<Shared>();
        shared->capacity = capacity > 0 ? capacity : 1;
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace tarsel
