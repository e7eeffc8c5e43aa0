// WinHTTP for the report post and proxy discovery: its header after windows.h, an owner for its
// handles, and a synchronous call bounded by a deadline.
#pragma once

// clang-format off
#include "platform/win32/WindowsApi.h"
#include <winhttp.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::win32 {

class WinHttpHandle {
public:
    WinHttpHandle() = default;
    explicit WinHttpHandle(HINTERNET handle) : handle_(handle) {}
    // The failure being reported survives the close.
    ~WinHttpHandle() {
        const LastErrorKeeper keep;
        if (handle_) ::WinHttpCloseHandle(handle_);
    }
    WinHttpHandle(const WinHttpHandle&) = delete;
    WinHttpHandle& operator=(const WinHttpHandle&) = delete;

    HINTERNET Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_ = nullptr;
};

// Runs work on a thread of its own and waits for it at most timeoutMs. A synchronous WinHTTP call
// cannot be cancelled from another thread (closing its handle there races with it), so a call past
// the deadline is left to end through its own time-outs; what it produces then is dropped. The work
// must own everything it uses. Past the deadline: false with 12002 (ERROR_WINHTTP_TIMEOUT);
// otherwise the work's result and last error.
template <typename Out>
bool CallWithDeadline(DWORD timeoutMs, std::function<bool(Out&)> work, Out& out) {
    struct State {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        bool ok = false;
        DWORD error = 0;
        Out out{};
    };
    auto state = std::make_shared<State>();
    try {
        std::thread([state, work = std::move(work)] {
            Out produced{};
            const bool ok = work(produced);
            const DWORD error = ::GetLastError();
            std::lock_guard<std::mutex> guard(state->lock);
            state->out = std::move(produced);
            state->ok = ok;
            state->error = error;
            state->done = true;
            state->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    std::unique_lock<std::mutex> guard(state->lock);
    if (!state->finished.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return state->done; })) {
        ::SetLastError(ERROR_WINHTTP_TIMEOUT);
        return false;
    }
    out = std::move(state->out);
    ::SetLastError(state->error);
    return state->ok;
}

}  // namespace platform::win32
