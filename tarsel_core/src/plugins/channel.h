// An unbounded first-in first-out channel with one sending and one receiving end, for
// handing packets from a reader thread to the threads that wait for them. A receive may
// wait until a deadline; the receiver learns when the sender is gone and nothing is left,
// and the sender learns when the receiver is gone. A waker, held by a third party, ends the
// receiver's current or next wait early without an item. A receiver shared between threads
// is ended with shut, never close: shut leaves its state in place for a wait in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarsel::plugins {

enum class Received { item, timeout, closed, woken };

template <class T>
class Channel {
    struct State {
        std::mutex lock;
        std::condition_variable arrived;
        std::deque<T> items;
        bool sender_gone = false;
        bool receiver_gone = false;
        bool woken = false;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            close();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Sender() { close(); }
        // False (and the item dropped) when the receiving end is gone.
        bool send(T item) {
            if (!state_) return false;
            {
                std::lock_guard guard(state_->lock);
                if (state_->receiver_gone) return false;
                state_->items.push_back(std::move(item));
            }
            state_->arrived.notify_one();
            return true;
        }
        // The receiver sees the channel closed once it has taken what is left.
        void close() {
            if (!state_) return;
            {
                std::lock_guard guard(state_->lock);
                state_->sender_gone = true;
            }
            state_->arrived.notify_all();
            state_.reset();
        }

    private:
        std::shared_ptr<State> state_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            close();
            state_ = std::move(other.state_);
            return *this;
        }
        ~Receiver() { close(); }
        explicit operator bool() const { return state_ != nullptr; }

        // Waits until an item is there, the sender is gone with nothing left, the receiver
        // is shut, a waker wakes it, or `deadline`.
        Received receive(T& out, std::chrono::steady_clock::time_point deadline) {
            if (!state_) return Received::closed;
            std::unique_lock guard(state_->lock);
            state_->arrived.wait_until(guard, deadline, [&] {
                return !state_->items.empty() || state_->sender_gone || state_->receiver_gone || state_->woken;
            });
            const bool woken = std::exchange(state_->woken, false);
            if (state_->receiver_gone) return Received::closed;
            if (!state_->items.empty()) {
                out = std::move(state_->items.front());
                state_->items.pop_front();
                return Received::item;
            }
            if (state_->sender_gone) return Received::closed;
            return woken ? Received::woken : Received::timeout;
        }
        // Wakes this receiver's waits from any thread; takes the channel's lock only briefly
        // and never allocates, so the engine's audio thread may use it.
        class Waker {
        public:
            Waker() = default;
            explicit Waker(std::shared_ptr<State> state) : state_(std::move(state)) {}
            void wake() const {
                if (!state_) return;
                {
                    std::lock_guard guard(state_->lock);
                    state_->woken = true;
                }
                state_->arrived.notify_one();
            }

        private:
            std::shared_ptr<State> state_;
        };
        Waker waker() const { return Waker(state_); }
        // Takes and drops every item waiting now; does not wait.
        void drain() {
            if (!state_) return;
            std::deque<T> old;
            {
                std::lock_guard guard(state_->lock);
                old.swap(state_->items);
            }
        }
        // Later sends fail, and every wait, the one in progress on another thread too, ends
        // as closed. The state stays until the receiver itself goes, so a thread that waits
        // through its own share of the receiver may be woken this way at any moment.
        void shut() {
            if (!state_) return;
            std::deque<T> old;
            {
                std::lock_guard guard(state_->lock);
                state_->receiver_gone = true;
                old.swap(state_->items);
            }
            state_->arrived.notify_all();
        }
        // Later sends fail; the receiver is empty afterwards. Only for a receiver that no
        // other thread uses.
        void close() {
            shut();
            state_.reset();
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace tarsel::plugins
