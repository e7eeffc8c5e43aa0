/*
 * Shows the launcher flow in a modal dialog while the flow itself runs on a worker thread. DoModal
 * builds the window and OnInitDialog starts the worker, which reaches the window only through
 * posted messages that OnPosted handles on the interface thread. The flow's result arrives the
 * same way, shows a box where one is due and ends the dialog. EndRun then cuts the posting path,
 * asks a worker still inside the flow to cancel and waits for it a limited time. The poster, the
 * cancel flag and the worker's end each have their own lock.
 */
#include "Downloader/MainDlg.h"

#include <chrono>
#include <cstdio>

#include "Downloader/Downloader.h"
#include "Quenta.client.common/DLStringReader.h"
#include "common/Logger.h"
#include "platform/Text.h"

using platform::ui::BoxAnswer;
using platform::ui::BoxButtons;
using platform::ui::BoxIcon;
using Quenta::client::DLStringReader;
namespace keys = Quenta::client;

// The worker calls flow_ without a lock, so SetFlow must replace this default before DoModal
// starts the thread.
CMainDlg::CMainDlg()
    : flow_([](CMainDlg& dialog, Downloader& downloader) { return downloader.Run(&dialog, false); }) {}

CMainDlg::~CMainDlg() {
    // A worker still inside the flow uses this object: wait for it (the launcher never gets here
    // with a running worker; it ends the process instead).
    if (worker_.joinable()) worker_.join();
}

int CMainDlg::DoModal() {
    std::string error;
    if (!platform::ui::Initialize(error)) {
        std::fprintf(stderr, "SKVLauncher: %s\n", error.c_str());
        return -1;
    }
    const DialogTemplate& dialog = *FindDialogTemplate(IDD_MAINDLG);
    // The controls start with empty rectangles because their pixel sizes depend on the font, which
    // can be measured only once the window exists.
    window_ = platform::ui::CreateDialogWindow(*this, dialog.caption);
    for (const DialogControlTemplate& control : dialog.controls)
        window_->AddControl(control.id, control.kind, control.text, Rect{}, control.visible);
    // The dialog manager lays the template out with its font before the dialog initialises.
    platform::ui::Font font;
    ApplyTemplateLayout(*window_, dialog, font);
    {
        // The poster must be in place before OnInitDialog, which posts itself when the strings
        // fail and starts the worker that posts from then on.
        std::lock_guard<std::mutex> guard(posterMutex_);
        poster_ = window_->GetPoster();
    }
    // A false result still goes on to the modal loop: the error message posted there is what ends
    // the dialog, with 10 as its end value.
    OnInitDialog();
    window_->Show();
    int result = window_->RunModal();
    EndRun();
    return result;
}

bool CMainDlg::OnInitDialog() {
    CreateConfiguredLogger();
    DLStringReader& strings = DLStringReader::GetInstance();
    strings.loaded = strings.Load(DLStringReader::kFileName) ? 1 : 0;
    // Nothing is started in this case: there is no worker, no timer and no Downloader, and EndRun
    // and OpenWebsite cope with their absence.
    if (!strings.loaded) {
        PostToWindow(WM_DL_INTERNAL_ERROR, kStringsNotLoadedLocation, 0);
        return false;
    }
    strings.CheckStrings();
    window_->CenterOnScreen();
    // False keeps the standard frame; the dialog works the same without its skin.
    if (!ApplyBitmapShape(*window_)) LOG(LOG_WARNING, "ApplyBitmapShape() failed");

    // The image list goes in before Attach, which takes the control's size from the first picture.
    // With all four loaded, 205 is normal, 206 pushed, 204 hover and 203 disabled.
    cancelButton_.SetImageList(BuildImageList({205, 206, 204, 203}));
    cancelButton_.Attach(*window_, IDC_DRAWN_CANCEL);
    cancelButton_.SetImages(0, 1, 2, 3);
    minButton_.SetImageList(BuildImageList({133, 134}));
    minButton_.Attach(*window_, IDC_MIN);
    // Pushed and hover share the second picture; -1 makes the disabled state fall back to the
    // normal one.
    minButton_.SetImages(0, 1, 1, -1);

    Image fill;
    // A failed load leaves the fill empty, and the bar is then not drawn at all while the texts go
    // on working.
    if (!LoadBitmapResource(201, fill)) LOG(LOG_ERROR, "LoadBitmap(%d) failed", 201);
    progressBar_.SetFill(std::move(fill));
    progressBar_.SetRange(0, 100);

    // These pixel positions replace the template's for four controls. The two texts can share one
    // rectangle because the stage is aligned left and the percentage right.
    window_->MoveControl(IDC_PROGRESS, Rect{121, 91, 315, 12});
    window_->MoveControl(IDC_STAGE_TEXT, Rect{121, 71, 315, 20});
    window_->MoveControl(IDC_PERCENT_TEXT, Rect{121, 71, 315, 20});
    window_->MoveControl(IDC_DRAWN_CANCEL, Rect{346, 113, 90, 15});

    Image icon;
    if (LoadIconResource(128, icon)) window_->SetIcon(icon);

    SetProgress(0);
    downloader_ = std::make_shared<Downloader>();
    // Both flags are set before the thread starts: a short flow could otherwise finish first and
    // have its own values overwritten here.
    flowReturned_ = false;
    workerRunning_ = true;
    worker_ = std::thread([this] { DownloadWorker(); });
    window_->SetTimer(kAnimationTimer, kAnimationPeriodMs);
    return true;
}

void CMainDlg::DownloadWorker() {
    // Its own reference keeps the Downloader alive for the whole flow, whatever EndRun does with
    // the member.
    std::shared_ptr<Downloader> downloader = downloader_;
    PostToWindow(WM_DL_SET_CANCEL_TEXT, 0, 0);
    const uint32_t result = flow_(*this, *downloader);
    flowReturned_ = true;
    switch (result) {
        // These two results show no box; the WM_DL_FINISHED below ends the dialog for them with 0.
        case LR_SUCCESS:
        case LR_CANCELLED:
            break;
        case LR_EXPIRED:
            PostToWindow(WM_DL_EXPIRED, 0, 0);
            break;
        case LR_NETWORK_ERROR:
            PostToWindow(WM_DL_NETWORK_ERROR, downloader->errorLocation, downloader->errorValue);
            break;
        case LR_INTERNAL_ERROR:
            PostToWindow(WM_DL_INTERNAL_ERROR, downloader->errorLocation, downloader->errorValue);
            break;
        case LR_ALREADY_RUNNING:
            PostToWindow(WM_DL_ALREADY_RUNNING, 0, 0);
            break;
        default:
            PostToWindow(WM_DL_INTERNAL_ERROR, kUnknownResultLocation, 0);
            break;
    }
    PostToWindow(WM_DL_FINISHED, 0, 0);
    {
        // Cleared under the mutex that EndRun waits with, so the change cannot fall between its
        // test and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> guard(workerMutex_);
        workerRunning_ = false;
    }
    workerDone_.notify_all();
}

void CMainDlg::PostToWindow(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // The lock keeps EndRun from releasing the poster in the middle of a post. Without a poster
    // the message is dropped.
    std::lock_guard<std::mutex> guard(posterMutex_);
    if (poster_) poster_->Post(message, wParam, lParam);
}

const std::u16string& CMainDlg::Text(uint32_t key) const {
    // Static, because the caller receives a reference that must outlive this call.
    static const std::u16string kEmpty;
    const std::u16string* text = DLStringReader::GetInstance().GetString(key);
    return text ? *text : kEmpty;
}

void CMainDlg::OnPosted(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
        case WM_DL_PROGRESS:
            // The bar never moves back: after 40, a report of 35 is ignored, and so is a second
            // 40.
            if (wParam > highestPercent_) {
                highestPercent_ = static_cast<uint32_t>(wParam);
                SetProgress(highestPercent_);
            }
            break;
        case WM_DL_SET_CANCEL_TEXT:
            window_->SetControlText(IDCANCEL, Text(keys::L10N_CANCEL_BUTTON_TEXT));
            break;
        case WM_DL_FINISHED:
        case WM_DL_EXPIRED:
        case WM_DL_NETWORK_ERROR:
        case WM_DL_INTERNAL_ERROR:
        case WM_DL_ALREADY_RUNNING:
            ShowResult(message, wParam, lParam);
            break;
        default:
            break;
    }
}

void CMainDlg::SetProgress(uint32_t percentage) {
    if (percentage > 100) percentage = 100;
    currentPercent_ = static_cast<int>(percentage);
    char text[8];
    // At most "100%" after the clamp, five bytes with the terminator; smaller values are padded,
    // as in "  7%".
    std::snprintf(text, sizeof text, "%3d%%", currentPercent_);
    window_->SetControlText(IDC_PERCENT_TEXT, platform::Utf8ToUtf16(text));
    window_->InvalidateControl(IDC_PERCENT_TEXT);
    // Stopping and restarting the timer puts the next animation step a full period after this
    // update.
    window_->KillTimer(kAnimationTimer);
    progressBar_.SetPos(currentPercent_);
    window_->InvalidateControl(IDC_PROGRESS);
    window_->SetTimer(kAnimationTimer, kAnimationPeriodMs);
    // Without a text for this percentage the previous stage stays on view.
    if (const std::u16string* stage = GetStageText(percentage)) {
        window_->SetControlText(IDC_STAGE_TEXT, *stage);
        window_->InvalidateControl(IDC_STAGE_TEXT);
    }
}

void CMainDlg::OnTimer(int id) {
    if (id != kAnimationTimer) return;
    // Only the frame changes here; it shifts the pattern inside the fill while the position stays.
    progressBar_.frame = (progressBar_.frame + 1) % CMyProgressBarCtrl::kFrames;
    progressBar_.SetPos(currentPercent_);
    window_->InvalidateControl(IDC_PROGRESS);
}

void CMainDlg::OnCommand(int id) {
    // IDCANCEL asks first and leaves the dialog open, while the drawn Cancel ends it without a
    // question and leaves stopping the worker to EndRun.
    switch (id) {
        case IDOK:
            window_->EndDialog(1);
            break;
        case IDCANCEL:
            ConfirmCancel();
            break;
        case IDC_DRAWN_CANCEL:
            window_->EndDialog(IDC_DRAWN_CANCEL);
            break;
        case IDC_MIN:
            window_->Minimize();
            break;
        default:
            break;
    }
}

void CMainDlg::ConfirmCancel() {
    // Disabled while the box is open, so a second press cannot stack another question on it.
    window_->EnableControl(IDCANCEL, false);
    {
        // The worker waits at its next report until the question is answered.
        CLockEvent::Guard guard(lock_);
        BoxAnswer answer =
            window_->MessageBox(Text(keys::L10N_MSG_USER_CANCEL), Text(keys::L10N_CAPTION_MESSAGEBOX),
                                BoxButtons::YesNo, BoxIcon::Warning, true);
        // Set while the lock is still held, so the worker finds the answer as soon as it gets on.
        // The dialog closes later, when the flow returns.
        if (answer == BoxAnswer::Yes) cancelFlag_ = 1;
    }
    window_->EnableControl(IDCANCEL, true);
}

std::u16string CMainDlg::BuildErrorText(const std::u16string& text, uint32_t location, uint32_t value) {
    char suffix[40];
    // Location 474 with value 26 gives "(E:0000000474:1A)". The longest possible text is 23
    // characters, well within the buffer.
    std::snprintf(suffix, sizeof suffix, "(E:%010u:%X)", location, value);
    return u"\n" + text + u"\n\n" + platform::Utf8ToUtf16(suffix);
}

void CMainDlg::ShowResult(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    const std::u16string& caption = Text(keys::L10N_CAPTION_MESSAGEBOX);
    const uint32_t location = static_cast<uint32_t>(wParam), value = static_cast<uint32_t>(lParam);
    switch (message) {
        case WM_DL_EXPIRED:
            if (window_->MessageBox(Text(keys::L10N_MSG_EXPIRED), caption, BoxButtons::YesNo,
                                    BoxIcon::Information, false) == BoxAnswer::Yes)
                OpenWebsite();
            break;
        case WM_DL_NETWORK_ERROR:
            // The answer of an OK box carries nothing.
            (void)window_->MessageBox(BuildErrorText(Text(keys::L10N_MSG_NETWORK_ERROR), location, value),
                                      caption, BoxButtons::Ok, BoxIcon::Error, false);
            break;
        case WM_DL_INTERNAL_ERROR:
            if (window_->MessageBox(BuildErrorText(Text(keys::L10N_MSG_INTERNAL_ERROR), location, value),
                                    caption, BoxButtons::YesNo, BoxIcon::Error, false) == BoxAnswer::Yes)
                OpenWebsite();
            break;
        case WM_DL_ALREADY_RUNNING:
            (void)window_->MessageBox(Text(keys::L10N_MSG_ALREADY_RUNNING), caption, BoxButtons::Ok,
                                      BoxIcon::Information, false);
            break;
        default:
            break;
    }
    // The error location becomes DoModal's result; messages posted without one end the dialog with
    // 0.
    window_->EndDialog(static_cast<int>(location));
}

void CMainDlg::OpenWebsite() {
    // Without a Downloader (the strings did not load) no configuration was read: nothing to open.
    if (!downloader_ || downloader_->config.SkyvaneWebsiteURL.empty()) {
        LOG(LOG_NOTICE, "No web site address configured; nothing opened.");
        return;
    }
    std::string why;
    if (!platform::ui::OpenUrl(downloader_->config.SkyvaneWebsiteURL, why))
        LOG(LOG_ERROR, "Web site %S not opened: %s", downloader_->config.SkyvaneWebsiteURL, why.c_str());
}

void CMainDlg::OnPaintBackground(platform::ui::Canvas& canvas) {
    PaintShapeBackground(canvas);
}

void CMainDlg::OnPaintControl(int id, const platform::ui::ControlState& state, platform::ui::Canvas& canvas) {
    Rect rect = window_->ControlRect(id);
    // Painting is relative to the control itself, so only the size is kept: the progress bar gets
    // {0, 0, 315, 12}.
    Rect client{0, 0, rect.width, rect.height};
    switch (id) {
        case IDC_PROGRESS:
            progressBar_.Paint(canvas, client);
            break;
        case IDC_DRAWN_CANCEL:
            cancelButton_.DoPaint(canvas, state, client);
            break;
        case IDC_MIN:
            minButton_.DoPaint(canvas, state, client);
            break;
        default:
            break;
    }
}

void CMainDlg::EndRun() {
    window_->KillTimer(kAnimationTimer);
    // Hidden before the wait below, so the window does not stand frozen for the grace time.
    window_->Hide();
    {
        // Posts from now on go nowhere.
        std::lock_guard<std::mutex> guard(posterMutex_);
        poster_.reset();
    }
    if (worker_.joinable() && !workerRunning_) worker_.join();
    if (worker_.joinable()) {
        // Ended while the flow runs (the drawn Cancel): ask the worker to stop at its next report
        // and give it a moment; a worker held inside a long step is left to the process's end. A
        // worker that is only past its last post has finished its run: that is no cancel.
        if (!flowReturned_) {
            CLockEvent::Guard guard(lock_);
            cancelFlag_ = 1;
        }
        std::unique_lock<std::mutex> wait(workerMutex_);
        // The condition is tested before sleeping too, so a worker that finished in between costs
        // no wait.
        bool done = workerDone_.wait_for(wait, std::chrono::milliseconds(shutdownGraceMs_),
                                         [this] { return !workerRunning_.load(); });
        wait.unlock();
        if (done)
            worker_.join();
        else  // the thread stays joinable: only the destructor, never reached by the launcher then, joins it
            LOG(LOG_NOTICE, "The worker is still running; the process ends without waiting for it.");
    }
    window_.reset();
    // Kept while the worker runs; a finished worker has already been joined.
    if (!workerRunning_) downloader_.reset();
}
