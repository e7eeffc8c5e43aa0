// What the run needs of the progress dialog: a window to post to, the lock, the cancel flag.
#pragma once

#include <cstdint>

#include "common/Lock.h"

inline constexpr uint32_t WM_DL_PROGRESS = 2025;
inline constexpr uint32_t WM_DL_FINISHED = 2026;
inline constexpr uint32_t WM_DL_EXPIRED = 2027;
inline constexpr uint32_t WM_DL_NETWORK_ERROR = 2028;
inline constexpr uint32_t WM_DL_INTERNAL_ERROR = 2029;
inline constexpr uint32_t WM_DL_ALREADY_RUNNING = 2030;

class IProgressDialog {
public:
    virtual ~IProgressDialog() = default;
    // PostMessage to the dialog's window: returns at once, from any thread.
    virtual void PostToWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // The dialog's lock, held by the user-interface thread while its cancel question is open.
    virtual CLockEvent& DialogLock() = 0;
    // Read only while holding DialogLock().
    virtual bool CancelFlag() const = 0;
};
