// The progress dialog of window mode: runs the launcher flow on a worker thread and shows it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Downloader/MainDlgControls.h"
#include "Downloader/ProgressDialogLink.h"
#include "platform/Ui.h"

class Downloader;

// Private message: the worker's request to set the IDCANCEL text (the worker never calls the
// toolkit itself).
inline constexpr uint32_t WM_DL_SET_CANCEL_TEXT = 2040;
inline constexpr int kAnimationTimer = 100;
inline constexpr unsigned kAnimationPeriodMs = 5;
// End value for an unknown flow result, and for strings that could not be loaded.
inline constexpr uint32_t kUnknownResultLocation = 12345678;
inline constexpr uint32_t kStringsNotLoadedLocation = 10;

class CMainDlg : public IProgressDialog, public platform::ui::WindowEvents, public CDialogRegionT<CMainDlg> {
public:
    // What the worker runs; the launcher flow unless a test gives another.
    using Flow = std::function<uint32_t(CMainDlg& dialog, Downloader& downloader)>;

    CMainDlg();
    ~CMainDlg() override;
    CMainDlg(const CMainDlg&) = delete;
    CMainDlg& operator=(const CMainDlg&) = delete;

    // Runs the dialog modally; returns its end value, -1 when there is no display.
    int DoModal();
    // After DoModal: true when the worker is still inside the flow, so the process must end
    // without destroying what the worker uses.
    bool WorkerStillRunning() const { return workerRunning_.load(); }

    void SetFlow(Flow flow) { flow_ = std::move(flow); }
    // How long the end of the dialog waits for a cancelled worker to wind down.
    void SetShutdownGrace(unsigned milliseconds) { shutdownGraceMs_ = milliseconds; }

    // IProgressDialog: what the stage sink uses, from the worker thread.
    void PostToWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    CLockEvent& DialogLock() override { return lock_; }
    bool CancelFlag() const override { return cancelFlag_ != 0; }

    void SetProgress(uint32_t percentage);
    void ConfirmCancel();
    void ShowResult(uint32_t message, uintptr_t wParam, intptr_t lParam);
    static std::u16string BuildErrorText(const std::u16string& text, uint32_t location, uint32_t value);

    // The window, for tests that look at it (user-interface thread only).
    platform::ui::Window* WindowForTest() { return window_.get(); }
    const CMyProgressBarCtrl& ProgressBar() const { return progressBar_; }
    int CurrentPercent() const { return currentPercent_; }

    // platform::ui::WindowEvents
    void OnCommand(int id) override;
    void OnTimer(int id) override;
    void OnPosted(uint32_t message, uintptr_t wParam, intptr_t lParam) override;
    void OnPaintBackground(platform::ui::Canvas& canvas) override;
    void OnPaintControl(int id, const platform::ui::ControlState& state,
                        platform::ui::Canvas& canvas) override;

private:
    bool OnInitDialog();
    void DownloadWorker();
    void OpenWebsite();
    void EndRun();
    const std::u16string& Text(uint32_t key) const;

    MyButton cancelButton_;
    MyButton minButton_;
    int currentPercent_ = 0;
    CMyProgressBarCtrl progressBar_;
    uint32_t cancelFlag_ = 0;
    CLockEvent lock_;
    // Shared with the worker, which keeps it alive while it runs.
    std::shared_ptr<Downloader> downloader_;
    // The highest percentage received so far (one dialog per process).
    uint32_t highestPercent_ = 0;

    std::unique_ptr<platform::ui::Window> window_;
    std::mutex posterMutex_;
    std::shared_ptr<platform::ui::Poster> poster_;
    Flow flow_;
    std::thread worker_;
    std::atomic<bool> workerRunning_{false};
    // Set once the flow has returned, before its end is posted: a dialog ended by that end is no cancel.
    std::atomic<bool> flowReturned_{false};
    std::mutex workerMutex_;
    std::condition_variable workerDone_;
    unsigned shutdownGraceMs_ = 1500;
};
