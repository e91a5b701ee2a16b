// Child processes on Windows: CreateProcessW with no console window and an explicit list of
// the handles the child inherits (its three standard handles, made inheritable only as
// duplicates that live for the call), pipes of ours that are never inheritable, and a
// process handle held until the object is dropped, so the process id can never be reused
// while we may still signal it.
//
// Every child is put, before it runs, into one job object of this process that kills its
// processes when its last handle is closed. That handle is never closed, so the system
// closes it as this process ends, however it ends (killed, crashed), and the children end
// with it. The job lets the children's own children start outside it, as they would
// without it.
//
// The pipes the child writes are named pipes whose reading end (ours) is overlapped: a
// reader waits on them like on any other read, and run_collect waits on both at once with
// a limit, as poll does on POSIX. The pipe the child reads is an anonymous pipe.
#include "os/process.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "os/child_state.h"
#include "os/run_collect_clock.h"
#include "os/windows/win.h"

namespace tarsel::os {

using win::Handle;

namespace win {

// Our end of a pipe the child writes to. The handle is overlapped; each read waits for its
// own completion, so the stream reads like a blocking one.
class PipeIn final : public InStream {
public:
    explicit PipeIn(Handle pipe) : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    std::ptrdiff_t read(void* data, std::size_t size) override {
        if (!event_) return -1;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        for (;;) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = event_.get();
            DWORD got = 0;
            if (!ReadFile(pipe_.get(), data, want, &got, &overlapped)) {
                DWORD code = GetLastError();
                if (code == ERROR_IO_PENDING) {
                    code = GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE) ? ERROR_SUCCESS : GetLastError();
                }
                if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return 0;
                if (code != ERROR_SUCCESS && code != ERROR_MORE_DATA) return -1;
            }
            // A writer's zero-byte write completes a read with nothing: not the end.
            if (got > 0) return static_cast<std::ptrdiff_t>(got);
        }
    }

    // Looks at the pipe every 10 ms: no read is left pending between calls, so
    // the next read starts afresh. A writer gone (the end of the stream) or any failure
    // counts as readable: the read reports it.
    bool wait_readable(std::chrono::milliseconds limit) override {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::max(limit, std::chrono::milliseconds(0));
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            Sleep(static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(left.count(), 10)));
        }
    }

    HANDLE handle() const { return pipe_.get(); }

private:
    Handle pipe_;
    Handle event_;
};

// Our end of the pipe the child reads from. A child gone makes the write fail
// (ERROR_NO_DATA); nothing is raised in this process.
class PipeOut final : public OutStream {
public:
    explicit PipeOut(Handle pipe) : pipe_(std::move(pipe)) {}

    bool write_all(const void* data, std::size_t size) override {
        if (!pipe_) return false;
        const auto* at = static_cast<const char*>(data);
        while (size > 0) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(pipe_.get(), at, chunk, &written, nullptr)) return false;
            at += written;
            size -= written;
        }
        return true;
    }

    void close_write() override { pipe_.reset(); }

private:
    Handle pipe_;
};

}  // namespace win

using win::PipeIn;
using win::PipeOut;

namespace {

// A pipe the child writes to: our reading end overlapped, the child's writing end a plain
// synchronous handle, neither inheritable. Named so that its end can be overlapped; the
// name is unique to this process and the pipe takes no second instance and no remote
// client.
bool make_child_output_pipe(Handle& ours, Handle& theirs, DWORD& code) {
    static std::atomic<unsigned long> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\tarsel-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    ours.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
                                65536, 0, &sa));
    if (!ours) {
        code = GetLastError();
        return false;
    }
    theirs.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!theirs) {
        code = GetLastError();
        return false;
    }
    return true;
}

// The pipe the child reads from: the child's reading end and our writing end.
bool make_child_input_pipe(Handle& theirs, Handle& ours, DWORD& code) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 65536)) {
        code = GetLastError();
        return false;
    }
    theirs.reset(read_end);
    ours.reset(write_end);
    return true;
}

Handle open_null(bool for_reading, DWORD& code) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    Handle h(CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) code = GetLastError();
    return h;
}

// An inheritable duplicate of `h`, which stays as it is. Only the child started right after
// receives it (the handle list names it), and it is closed once the child has started.
bool inheritable_copy(HANDLE h, Handle& copy, DWORD& code) {
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        code = GetLastError();
        return false;
    }
    copy.reset(dup);
    return true;
}

class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
    }
    ~AttributeList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::string storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The job every child joins; null when the system gives none (the children then run
// without it). Made once, its handle never closed and never inherited.
HANDLE children_job() {
    static const HANDLE job = [] {
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        if (made == nullptr) return made;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
        if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(made);
            return HANDLE{};
        }
        return made;
    }();
    return job;
}

DWORD wait_ms(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 0 : ms >= 1000000000 ? 1000000000 : static_cast<DWORD>(ms);
}

// Takes the exit code once the process has ended; true when it is taken (now or before).
bool reap_locked(ChildProcess::State& s) {
    if (s.reaped) return true;
    if (WaitForSingleObject(s.child.process.get(), 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    s.status = GetExitCodeProcess(s.child.process.get(), &code) ? static_cast<int>(code) : -1;
    s.reaped = true;
    return true;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                  ChildStreams streams, std::string* error) {
    auto fail = [&](const std::string& what, DWORD code) -> std::unique_ptr<ChildProcess> {
        if (error != nullptr) *error = what + ": " + win::error_text(code);
        return nullptr;
    };
    const Stdio modes[3] = {streams.in, streams.out, streams.err};
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    Handle ours[3];
    Handle theirs[3];
    Handle copies[3];
    DWORD code = 0;
    for (int i = 0; i < 3; ++i) {
        HANDLE given = nullptr;
        if (modes[i] == Stdio::pipe) {
            const bool made = i == 0 ? make_child_input_pipe(theirs[i], ours[i], code)
                                     : make_child_output_pipe(ours[i], theirs[i], code);
            if (!made) return fail("cannot make a pipe", code);
            given = theirs[i].get();
        } else if (modes[i] == Stdio::inherit) {
            given = GetStdHandle(standard[i]);
        }
        // An inherited stream that cannot be passed on (a windowed program has none) is
        // the null device, as is a stream asked for as null.
        if (given != nullptr && given != INVALID_HANDLE_VALUE && inheritable_copy(given, copies[i], code)) continue;
        if (modes[i] == Stdio::pipe) return fail("cannot set the child's streams up", code);
        theirs[i] = open_null(i == 0, code);
        if (!theirs[i]) return fail("cannot open the null device", code);
        if (!inheritable_copy(theirs[i].get(), copies[i], code)) return fail("cannot set the child's streams up", code);
    }

    AttributeList attributes(1);
    HANDLE inherited[3] = {copies[0].get(), copies[1].get(), copies[2].get()};
    if (attributes.get() == nullptr ||
        !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
        return fail("cannot set the child's streams up", GetLastError());
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = inherited[2];
    startup.lpAttributeList = attributes.get();

    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    // No application name: the system takes the program from the command line, looks a bare
    // name up as it does for any command (the program's folder, the system folders, PATH)
    // and adds ".exe" when the name has no extension.
    std::wstring command_line = win::widen(windows_command_line(words));
    command_line.push_back(L'\0');

    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so nothing it starts escapes.
    const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
        return fail("cannot start " + program, GetLastError());
    }
    Handle main_thread(info.hThread);
    Handle process(info.hProcess);
    // Where the system refuses (a Windows without nested jobs, this process in a job of its
    // own), the child runs without the job rather than not at all. A child that must finish
    // its output when we die stays out: the job could only kill it mid-write (Windows has no
    // signal asking a process to end cleanly); it ends by itself instead when our end of its
    // pipes or sockets closes with us.
    HANDLE job = streams.at_our_death == AtOurDeath::kill ? children_job() : nullptr;
    if (job != nullptr) AssignProcessToJobObject(job, process.get());
    if (ResumeThread(main_thread.get()) == static_cast<DWORD>(-1)) {
        const DWORD code = GetLastError();
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        return fail("cannot start " + program, code);
    }

    auto state = std::make_unique<State>();
    state->child.process = std::move(process);
    state->child.pid = info.dwProcessId;
    if (modes[0] == Stdio::pipe) state->in = std::make_unique<PipeOut>(std::move(ours[0]));
    if (modes[1] == Stdio::pipe) state->out = std::make_unique<PipeIn>(std::move(ours[1]));
    if (modes[2] == Stdio::pipe) state->err = std::make_unique<PipeIn>(std::move(ours[2]));
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

int ChildProcess::wait() {
    State& s = *state_;
    for (;;) {
        {
            std::lock_guard guard(s.lock);
            if (reap_locked(s)) return s.status;
        }
        // The handle stays open until the object is dropped, so waiting on it unlocked is safe.
        if (WaitForSingleObject(s.child.process.get(), INFINITE) == WAIT_FAILED) Sleep(1);
    }
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    State& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard guard(s.lock);
            if (reap_locked(s)) return s.status;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
        if (WaitForSingleObject(s.child.process.get(), wait_ms(left)) == WAIT_FAILED) Sleep(1);
    }
}

bool ChildProcess::terminate() { return kill(); }

bool ChildProcess::kill() {
    std::lock_guard guard(state_->lock);
    return !state_->reaped && TerminateProcess(state_->child.process.get(), 1) != 0;
}

namespace {

// One pipe of run_collect with its read in flight.
struct Collected {
    PipeIn* pipe = nullptr;
    std::string* text = nullptr;
    Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED overlapped{};
    bool open = true;
    bool pending = false;
    char buffer[65536];

    // Starts reads until one stays pending; what completes at once is appended.
    void start() {
        while (open && !pending) {
            overlapped = OVERLAPPED{};
            overlapped.hEvent = event.get();
            DWORD got = 0;
            if (ReadFile(pipe->handle(), buffer, sizeof buffer, &got, &overlapped)) {
                text->append(buffer, got);
                continue;
            }
            const DWORD code = GetLastError();
            if (code == ERROR_IO_PENDING) {
                pending = true;
            } else if (code == ERROR_MORE_DATA) {
                text->append(buffer, got);
            } else {
                open = false;
            }
        }
    }

    // The pending read has completed (its event is set): takes its bytes.
    void finish() {
        pending = false;
        DWORD got = 0;
        if (GetOverlappedResult(pipe->handle(), &overlapped, &got, FALSE) || GetLastError() == ERROR_MORE_DATA) {
            text->append(buffer, got);
        } else {
            open = false;
        }
    }

    // Gives a pending read up and waits until the system no longer writes to the buffer.
    void cancel() {
        if (!pending) return;
        CancelIoEx(pipe->handle(), &overlapped);
        DWORD got = 0;
        if (GetOverlappedResult(pipe->handle(), &overlapped, &got, TRUE)) text->append(buffer, got);
        pending = false;
    }

    // Left by an exception (memory ran out while the other pipe's bytes were kept): the read
    // still in flight is given up, its bytes dropped, before the buffer goes.
    ~Collected() {
        if (!pending) return;
        CancelIoEx(pipe->handle(), &overlapped);
        DWORD got = 0;
        GetOverlappedResult(pipe->handle(), &overlapped, &got, TRUE);
    }
};

}  // namespace

RunResult run_collect(const std::string& program, const std::vector<std::string>& args,
                      std::optional<std::chrono::milliseconds> limit, const std::function<bool()>& stop) {
    RunResult result;
    std::unique_ptr<ChildProcess> child =
        ChildProcess::spawn(program, args, {Stdio::null, Stdio::pipe, Stdio::pipe}, &result.start_error);
    if (!child) return result;
    result.started = true;
    CollectClock clock(limit, stop);

    std::unique_ptr<InStream> out = child->take_stdout();
    std::unique_ptr<InStream> err = child->take_stderr();
    auto pipes = std::make_unique<Collected[]>(2);
    pipes[0].pipe = static_cast<PipeIn*>(out.get());
    pipes[0].text = &result.out;
    pipes[1].pipe = static_cast<PipeIn*>(err.get());
    pipes[1].text = &result.err;
    if (!pipes[0].event || !pipes[1].event) {
        // Nothing can be read, so the child could block on a full pipe: end it.
        child->kill();
        result.status = child->wait();
        return result;
    }
    for (;;) {
        pipes[0].start();
        pipes[1].start();
        HANDLE events[2];
        int which[2];
        DWORD count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!pipes[i].pending) continue;
            events[count] = pipes[i].event.get();
            which[count++] = i;
        }
        if (count == 0) break;
        const CollectClock::Step step = clock.next(*child);
        if (step.end != CollectClock::End::none) {
            result.timed_out = step.end == CollectClock::End::timed_out;
            result.stopped = step.end == CollectClock::End::stopped;
            break;
        }
        const DWORD woke = WaitForMultipleObjects(count, events, FALSE, wait_ms(step.wait));
        if (woke == WAIT_TIMEOUT) continue;  // the clock above decides
        if (woke >= WAIT_OBJECT_0 + count) {
            child->kill();
            break;
        }
        pipes[which[woke - WAIT_OBJECT_0]].finish();
    }
    pipes[0].cancel();
    pipes[1].cancel();
    finish_collect(*child, clock, result);
    return result;
}

}  // namespace tarsel::os
