// What ChildProcess does the same way on every platform: handing its streams out once,
// telling its status, and dropping it (pipes closed, the child given its grace, then killed
// and reaped). Starting, waiting and signalling are in posix/ and windows/process.cpp.
#include "os/child_state.h"

namespace tarsel::os {

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

ChildProcess::~ChildProcess() {
    State& s = *state_;
    {
        std::lock_guard guard(s.lock);
        s.in.reset();
        s.out.reset();
        s.err.reset();
    }
    if (!wait_for(s.grace)) kill();
    wait();
}

std::unique_ptr<OutStream> ChildProcess::take_stdin() {
    std::lock_guard guard(state_->lock);
    return std::move(state_->in);
}

std::unique_ptr<InStream> ChildProcess::take_stdout() {
    std::lock_guard guard(state_->lock);
    return std::move(state_->out);
}

std::unique_ptr<InStream> ChildProcess::take_stderr() {
    std::lock_guard guard(state_->lock);
    return std::move(state_->err);
}

std::optional<int> ChildProcess::status() const {
    std::lock_guard guard(state_->lock);
    if (!state_->reaped) return std::nullopt;
    return state_->status;
}

void ChildProcess::set_drop_grace(std::chrono::milliseconds grace) {
    std::lock_guard guard(state_->lock);
    state_->grace = grace;
}

long ChildProcess::pid() const { return static_cast<long>(state_->child.pid); }

}  // namespace tarsel::os
