// The dialog window with USER32 and GDI: a modal dialog from template 129 of the program's
// resources (DialogBoxParamW). Calls made before the dialog exists are kept and applied when it
// initialises, so the dialog code runs the same sequence as on the other backend.
#include "platform/win32/WindowsApi.h"
// clang-format off
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

// winuser.h names these after their wide forms; the interface keeps its own names.
#undef MessageBox
#undef DrawText

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "platform/LastError.h"
#include "platform/Ui.h"

namespace platform::ui {
namespace {

using win32::FromWide;
using win32::Wide;

// Initialize looks for the template under the same number, written out there, so the two must
// change together.
constexpr int kDialogTemplate = 129;
// A call handed to the dialog's thread by RunOnUiThread (sent, so the caller waits for it).
constexpr UINT kRunOnUiMessage = WM_APP + 0x100;
// The dialog manager's own messages start at WM_USER: DM_GETDEFID, DM_SETDEFID, DM_REPOSITION.
constexpr UINT kFirstPostedMessage = WM_USER + 3;

// Swaps the byte order: the interface keeps red in the high byte, a COLORREF in the low one.
// 0xFF8000 becomes 0x0080FF.
COLORREF ToColorRef(uint32_t rgb) {
    return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// The height goes to GDI unchanged, where a positive number means the cell height and a negative
// one the character height. The caller owns the font and must delete it; null means it could not
// be created.
HFONT CreateGdiFont(const Font& font) {
    std::u16string face(font.face.begin(), font.face.end());  // face names are ASCII
    return ::CreateFontW(font.pixelHeight, 0, 0, 0, font.weight, font.italic ? TRUE : FALSE, FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                         DEFAULT_PITCH | FF_DONTCARE, Wide(face));
}

// Selects a font into a device context for the life of the object.
class SelectedFont {
public:
    SelectedFont(HDC dc, const Font& font) : dc_(dc), font_(CreateGdiFont(font)) {
        // Without a font the context keeps the one it has, and the destructor then has nothing to
        // undo.
        if (font_) previous_ = ::SelectObject(dc_, font_);
    }
    // The old font goes back first, because a font must not be deleted while a device context
    // still has it selected. The context must therefore outlive this object.
    ~SelectedFont() {
        if (!font_) return;
        ::SelectObject(dc_, previous_);
        ::DeleteObject(font_);
    }
    // A copy would restore and delete the same font a second time.
    SelectedFont(const SelectedFont&) = delete;
    SelectedFont& operator=(const SelectedFont&) = delete;

private:
    HDC dc_;
    HFONT font_;
    HGDIOBJ previous_ = nullptr;
};

// The drawing surface handed to the WindowEvents callbacks, made on the stack for one paint. It
// borrows its device context and draws in that context's logical coordinates, so PaintControl can
// shift the origin without the drawing code knowing.
class GdiCanvas : public Canvas {
public:
    explicit GdiCanvas(HDC dc) : dc_(dc) {}

    // Copies the visible part of the image into a buffer of its own, then draws it in one of two
    // ways: a plain copy if every pixel is opaque, else an alpha blend. With a 400x300 image and a
    // clip 20 rows high, 8000 pixels are copied instead of 120000.
    void DrawImage(const Image& image, int x, int y) override {
        if (image.Empty()) return;
        // Only the part inside the clip can show: the animation repaints a strip of the skin.
        RECT placed{x, y, x + image.width, y + image.height}, clip, part;
        // If the clip cannot be read, the whole image is drawn.
        if (::GetClipBox(dc_, &clip) == ERROR) clip = placed;
        if (!::IntersectRect(&part, &placed, &clip)) return;
        const int width = part.right - part.left, height = part.bottom - part.top;
        std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
        bool transparent = false;
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                // part is in canvas coordinates, so the image's own position is taken off: for an
                // image placed at x = 10 and a visible part starting at 15, column 0 reads image
                // column 5.
                uint32_t pixel = image.At(part.left - x + column, part.top - y + row);
                // Alpha is all or nothing, so the pixel is already premultiplied.
                if (!(pixel >> 24)) {
                    // The blend adds the source colour to what is below it, so a colour left under
                    // zero alpha would still show.
                    pixel = 0;
                    transparent = true;
                }
                pixels[static_cast<size_t>(row) * width + column] = pixel;
            }
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;  // top-down, as the image
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        // The plain copy ignores the alpha byte, so it is right only when no transparent pixel was
        // found.
        if (!transparent) {
            ::StretchDIBits(dc_, part.left, part.top, width, height, 0, 0, width, height, pixels.data(),
                            &info, DIB_RGB_COLORS, SRCCOPY);
            return;
        }
        void* bits = nullptr;
        // The blend takes its source from a device context, not from memory, so the pixels go
        // through a bitmap selected into a temporary one.
        HBITMAP bitmap = ::CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bitmap) return;
        std::memcpy(bits, pixels.data(), pixels.size() * sizeof(uint32_t));
        HDC source = ::CreateCompatibleDC(dc_);
        HGDIOBJ previous = ::SelectObject(source, bitmap);
        // The constant alpha of 255 leaves the result to the alpha of each pixel.
        BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        ::GdiAlphaBlend(dc_, part.left, part.top, width, height, source, 0, 0, width, height, blend);
        ::SelectObject(source, previous);
        ::DeleteDC(source);
        ::DeleteObject(bitmap);
    }
    void FillRect(const Rect& rect, uint32_t rgb) override {
        HBRUSH brush = ::CreateSolidBrush(ToColorRef(rgb));
        RECT r{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
        ::FillRect(dc_, &r, brush);
        ::DeleteObject(brush);
    }
    // DT_CALCRECT draws nothing and extends the rectangle downwards for the wrapped lines, so the
    // height may exceed that of within. The wrapping flags are those of DrawText, which makes the
    // measured size match the drawn text. The position returned is that of within, not of the
    // centred text.
    Rect MeasureText(const std::u16string& text, const Font& font, const Rect& within) override {
        SelectedFont selected(dc_, font);
        RECT r{within.x, within.y, within.x + within.width, within.y + within.height};
        ::DrawTextW(dc_, Wide(text), -1, &r, DT_CALCRECT | DT_CENTER | DT_WORDBREAK);
        return Rect{within.x, within.y, r.right - r.left, r.bottom - r.top};
    }
    void DrawText(const std::u16string& text, const Font& font, uint32_t rgb, const Rect& rect) override {
        SelectedFont selected(dc_, font);
        const COLORREF oldColour = ::SetTextColor(dc_, ToColorRef(rgb));
        // Transparent mode keeps the background visible between the letters. Mode and colour are
        // put back afterwards, since the context is shared with the other drawing calls.
        const int oldMode = ::SetBkMode(dc_, TRANSPARENT);
        RECT r{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
        ::DrawTextW(dc_, Wide(text), -1, &r, DT_CENTER | DT_WORDBREAK);
        ::SetBkMode(dc_, oldMode);
        ::SetTextColor(dc_, oldColour);
    }
    int VerticalDotsPerInch() override { return ::GetDeviceCaps(dc_, LOGPIXELSY); }

private:
    HDC dc_;
};

// Posts to the dialog once it exists; posts made before are kept until then, posts after it is
// gone are dropped.
class Win32Poster : public Poster {
public:
    // May be called from other threads. The lock is held during PostMessageW, which does not wait
    // for the receiver, so the window cannot be closed between the test and the post.
    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (closed_) return;
        if (window_)
            ::PostMessageW(window_, message, wParam, lParam);
        else
            pending_.push_back(Pending{message, wParam, lParam});
    }
    // The kept posts go out under the same lock that Post takes, so a new post cannot overtake the
    // older ones.
    void Open(HWND window) {
        std::lock_guard<std::mutex> guard(mutex_);
        window_ = window;
        for (const Pending& p : pending_) ::PostMessageW(window_, p.message, p.wParam, p.lParam);
        pending_.clear();
    }
    // Runs from OnDestroy and again from the window's destructor; the second time changes nothing.
    // closed_ tells a dialog that is gone from one that has not started, as window_ is null in
    // both cases.
    void Close() {
        std::lock_guard<std::mutex> guard(mutex_);
        window_ = nullptr;
        closed_ = true;
        pending_.clear();
    }

private:
    struct Pending {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
    };
    std::mutex mutex_;
    HWND window_ = nullptr;
    bool closed_ = false;
    std::vector<Pending> pending_;
};

// A function handed to the dialog's thread by RunOnUiThread; the caller waits for done.
struct UiCall {
    // Borrowed from the caller of RunOnUiThread, who stays blocked until done is set, so the
    // function outlives the call.
    const std::function<void()>* fn;
    std::promise<void> done;
    void Run() {
        (*fn)();
        // This comes last: it lets the waiting caller return, and the UiCall lives on that
        // caller's stack.
        done.set_value();
    }
};

// The one dialog that is on screen, for RunOnUiThread.
struct LiveDialog {
    // Guards window. RunOnUiThread also posts while holding it, which OnDestroy relies on when it
    // empties the queue.
    std::mutex mutex;
    std::condition_variable changed;
    HWND window = nullptr;
};
LiveDialog& Live() {
    static LiveDialog live;
    return live;
}

// What is known of one control. Before the dialog exists these fields are the only record; while
// it is up, text and the enabled and visible states are read from window instead. OnDestroy copies
// text and enabled state back, so both can still be asked for after the dialog has closed.
struct Control {
    int id = 0;
    ControlKind kind = ControlKind::Drawn;
    std::u16string text;
    Rect rect;
    bool visible = true;
    bool enabled = true;
    bool hover = false;
    bool hasFont = false;
    Font font;
    // Owned here: a control that gets a font by WM_SETFONT only uses it and does not delete it.
    HFONT gdiFont = nullptr;
    HWND window = nullptr;
};

// The modal dialog and the record of what was asked of it. Most setters store their value and, if
// dialog_ is set, apply it at once; OnInitDialog applies the stored values when RunModal creates
// the dialog. Messages arrive through DialogProc and Handle, which pass them to events_, while
// DrawnControlProc paints the drawn controls. No lock guards these fields, so other threads must
// come in through the poster or RunOnUiThread.
class Win32DialogWindow : public Window {
public:
    Win32DialogWindow(WindowEvents& events, const std::u16string& title)
        : events_(events), title_(title), poster_(std::make_shared<Win32Poster>()) {}

    ~Win32DialogWindow() override {
        // Others may still hold the poster through its shared_ptr; once closed, it drops what they
        // post.
        poster_->Close();
        for (auto& [id, control] : controls_)
            if (control.gdiFont) ::DeleteObject(control.gdiFont);
        if (icon_) ::DestroyIcon(icon_);
    }

    // Only records the control; no window is created here. The id must be that of a control in the
    // template, because OnInitDialog looks for it there, and a control added after that gets no
    // window. Adding a known id again replaces these fields but keeps its font.
    void AddControl(int id, ControlKind kind, const std::u16string& text, const Rect& rect,
                    bool visible) override {
        Control& control = controls_[id];
        control.id = id;
        control.kind = kind;
        control.text = text;
        control.rect = rect;
        control.visible = visible;
    }
    void MoveControl(int id, const Rect& rect) override {
        Control* control = Find(id);
        if (!control) return;
        if (control->window) {
            // Uses the old rectangle, so it must run before rect is replaced. The second call
            // below then covers the new place; both areas need their background again.
            InvalidateUnder(*control);
            ::MoveWindow(control->window, rect.x, rect.y, rect.width, rect.height, TRUE);
        }
        control->rect = rect;
        if (control->window) InvalidateUnder(*control);
    }
    Rect ControlRect(int id) override {
        Control* control = Find(id);
        return control ? control->rect : Rect{};
    }
    void SetControlText(int id, const std::u16string& text) override {
        Control* control = Find(id);
        if (!control) return;
        control->text = text;
        if (control->window) ::SetWindowTextW(control->window, Wide(text));
    }
    std::u16string ControlText(int id) override {
        Control* control = Find(id);
        if (!control) return {};
        if (!control->window) return control->text;
        wchar_t buffer[512];
        // Reads at most 511 characters, the buffer less its terminating null.
        const int length = ::GetWindowTextW(control->window, buffer, static_cast<int>(std::size(buffer)));
        return FromWide(buffer, static_cast<size_t>(length > 0 ? length : 0));
    }
    void SetControlFont(int id, const Font& font) override {
        Control* control = Find(id);
        if (!control) return;
        control->font = font;
        control->hasFont = true;
        if (control->window) ApplyFont(*control);
    }
    void EnableControl(int id, bool enabled) override {
        Control* control = Find(id);
        if (!control) return;
        control->enabled = enabled;
        if (control->window) ::EnableWindow(control->window, enabled ? TRUE : FALSE);
    }
    bool ControlEnabled(int id) override {
        Control* control = Find(id);
        if (!control) return false;
        return control->window ? ::IsWindowEnabled(control->window) != FALSE : control->enabled;
    }
    bool ControlVisible(int id) override {
        Control* control = Find(id);
        if (!control) return false;
        if (!control->window) return control->visible;
        // Reads the control's own style bit: IsWindowVisible would also say no while the dialog
        // around it is hidden.
        return (::GetWindowLongPtrW(control->window, GWL_STYLE) & WS_VISIBLE) != 0;
    }
    void InvalidateControl(int id) override {
        Control* control = Find(id);
        // Without a window there is nothing to redraw; the first paint will show the current
        // state.
        if (!control || !control->window) return;
        if (control->kind == ControlKind::StaticLeft || control->kind == ControlKind::StaticRight) {
            // A transparent text is redrawn on the background under it, not on its old self.
            InvalidateUnder(*control);
        } else {
            ::InvalidateRect(control->window, nullptr, FALSE);
        }
    }

    void SetClientSize(int width, int height) override {
        width_ = width;
        height_ = height;
        if (dialog_) ApplyClientSize();
    }
    Rect ClientRect() override {
        if (!dialog_) return Rect{0, 0, width_, height_};
        RECT r;
        ::GetClientRect(dialog_, &r);
        return Rect{0, 0, r.right, r.bottom};
    }
    void SetCaptioned(bool captioned) override {
        captioned_ = captioned;
        if (dialog_) ApplyCaptioned();
    }
    bool Captioned() override {
        if (!dialog_) return captioned_;
        // WS_CAPTION consists of two bits, one of them WS_BORDER, so a plain non-zero test would
        // take a mere border for a caption.
        return (::GetWindowLongPtrW(dialog_, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
    }
    // Only the union of the rectangles stays visible, given in client coordinates. Before the
    // dialog exists, true means just that the shape was kept for later.
    bool SetShape(const std::vector<Rect>& region) override {
        shape_ = region;
        hasShape_ = true;
        return dialog_ ? ApplyShape() : true;
    }
    void MoveTo(int x, int y) override {
        // MoveTo and CenterOnScreen replace each other's choice: the last one called decides where
        // the dialog goes.
        placement_ = Placement::At;
        x_ = x;
        y_ = y;
        if (dialog_) ApplyPlacement();
    }
    Rect ScreenRect() override {
        return Rect{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    }
    void CenterOnScreen() override {
        placement_ = Placement::Centred;
        if (dialog_) ApplyPlacement();
    }
    void SetPaintsBackground(bool paints) override {
        paintsBackground_ = paints;
        if (dialog_) ::InvalidateRect(dialog_, nullptr, TRUE);
    }
    void SetDragAnywhere(bool drag) override { dragAnywhere_ = drag; }
    void SetIcon(const Image& icon) override {
        if (icon_) ::DestroyIcon(icon_);
        icon_ = ToIcon(icon);
        if (dialog_) ApplyIcon();
    }
    void Minimize() override {
        if (dialog_) ::ShowWindow(dialog_, SW_MINIMIZE);
    }
    void Show() override {
        if (dialog_) ::ShowWindow(dialog_, SW_SHOW);
    }
    void Hide() override {
        if (dialog_) ::ShowWindow(dialog_, SW_HIDE);
    }

    void SetTimer(int id, unsigned periodMs) override {
        // Kept even while the dialog is up; OnInitDialog starts the timers in this map and
        // OnDestroy stops them. Setting a known id again replaces its period.
        timers_[id] = periodMs;
        if (dialog_) ::SetTimer(dialog_, static_cast<UINT_PTR>(id), periodMs, nullptr);
    }
    void KillTimer(int id) override {
        timers_.erase(id);
        if (dialog_) ::KillTimer(dialog_, static_cast<UINT_PTR>(id));
    }
    std::shared_ptr<Poster> GetPoster() override { return poster_; }

    BoxAnswer MessageBox(const std::u16string& text, const std::u16string& caption, BoxButtons buttons,
                         BoxIcon icon, bool defaultNo) override {
        UINT type = buttons == BoxButtons::Ok ? MB_OK : MB_YESNO;
        type |= icon == BoxIcon::Error     ? MB_ICONERROR
                : icon == BoxIcon::Warning ? MB_ICONWARNING
                                           : MB_ICONINFORMATION;
        if (buttons == BoxButtons::YesNo && defaultNo) type |= MB_DEFBUTTON2;
        // The box runs a message loop of its own, so timers and posted messages still reach the
        // dialog and may call EndDialog or open another box. The count makes the end wait until
        // the last box is closed.
        ++openBoxes_;
        const int answer = ::MessageBoxW(dialog_, Wide(text), Wide(caption), type);
        --openBoxes_;
        // An end asked for while the box was open takes effect now that it is closed.
        if (ended_ && openBoxes_ == 0 && dialog_) ::EndDialog(dialog_, result_);
        if (buttons == BoxButtons::Ok) return BoxAnswer::Ok;
        // Anything but a clear yes is a no, including a box that could not be shown.
        return answer == IDYES ? BoxAnswer::Yes : BoxAnswer::No;
    }

    FontMetrics MeasureFont(const Font& font) override {
        // Before the dialog exists dialog_ is null, which gives the context of the screen, so
        // fonts can be measured while the layout is still being worked out.
        HDC dc = ::GetDC(dialog_);
        FontMetrics metrics;
        {
            // The inner block ends before ReleaseDC, so the font is taken out of the context while
            // that is still valid.
            SelectedFont selected(dc, font);
            static const wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
            SIZE size{};
            // Averages the width over the 52 letters and rounds down: 370 pixels give 7.
            if (::GetTextExtentPoint32W(dc, kLetters, 52, &size)) metrics.averageWidth = size.cx / 52;
            TEXTMETRICW text{};
            if (::GetTextMetricsW(dc, &text)) metrics.height = text.tmHeight;
        }
        ::ReleaseDC(dialog_, dc);
        return metrics;
    }

    // Blocks until the dialog is closed. An end asked for beforehand gives its result without
    // showing anything, and since ended_ is not reset, running the window again does the same. The
    // result comes from result_; the return value of DialogBoxParamW only serves to detect
    // failure.
    int RunModal() override {
        if (ended_) return result_;
        const INT_PTR outcome =
            ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kDialogTemplate), nullptr,
                              &Win32DialogWindow::DialogProc, reinterpret_cast<LPARAM>(this));
        // -1: the dialog could not be created (no template, no desktop).
        return outcome == -1 && !ended_ ? -1 : result_;
    }
    // Stores the result first, so the end also holds if the dialog does not exist yet or has to
    // wait for a box. If it is called twice, the later result is the one RunModal returns.
    void EndDialog(int result) override {
        result_ = result;
        ended_ = true;
        // With a box open the dialog stays on screen until the box is closed.
        if (dialog_ && openBoxes_ == 0) ::EndDialog(dialog_, result);
    }

private:
    // Template leaves the dialog where it was created; At uses x_ and y_.
    enum class Placement { Template, At, Centred };

    // Null for an unknown id, which turns the calls for such a control into no-ops or default
    // answers. The pointer stays valid when controls are added, as map elements do not move.
    Control* Find(int id) {
        auto it = controls_.find(id);
        return it == controls_.end() ? nullptr : &it->second;
    }
    Control* FindByWindow(HWND window) {
        for (auto& [id, control] : controls_)
            if (control.window == window) return &control;
        return nullptr;
    }

    void InvalidateUnder(const Control& control) {
        // The rectangle is in the dialog's client coordinates. A null window would mean the
        // desktop to RedrawWindow, so callers first check that the control has a window.
        RECT r{control.rect.x, control.rect.y, control.rect.x + control.rect.width,
               control.rect.y + control.rect.height};
        ::RedrawWindow(dialog_, &r, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    }
    void ApplyFont(Control& control) {
        // The new font is set before the old one is deleted, because the control draws with the
        // old handle until then. If creation fails, the control keeps its present font.
        HFONT font = CreateGdiFont(control.font);
        if (!font) return;
        ::SendMessageW(control.window, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
        if (control.gdiFont) ::DeleteObject(control.gdiFont);
        control.gdiFont = font;
    }
    void ApplyCaptioned() {
        LONG_PTR style = ::GetWindowLongPtrW(dialog_, GWL_STYLE);
        if (!captioned_) {
            // Saved only the first time; a second removal would otherwise save the already
            // stripped style, and the caption could not come back.
            if (!savedStyle_) savedStyle_ = style;
            // The caption and border go; popup, system menu and visibility stay.
            style &= WS_POPUP | WS_SYSMENU | WS_VISIBLE;
        } else if (savedStyle_) {
            // Visibility is taken from the present style too, as the dialog may have been shown
            // since the style was saved.
            style = savedStyle_ | (style & WS_VISIBLE);
        }
        ::SetWindowLongPtrW(dialog_, GWL_STYLE, style);
        ::SetWindowPos(dialog_, nullptr, 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        // The frame has changed thickness, so the outer size is worked out again to keep the
        // client area as asked.
        if (width_ > 0) ApplyClientSize();
    }
    // Turns the wanted client size into an outer size for the present style. With a frame of 8
    // pixels at the sides and bottom and 31 at the top, a client area of 400x300 becomes the
    // rectangle (-8, -31, 408, 308), so the window is made 416x339.
    void ApplyClientSize() {
        RECT frame{0, 0, width_, height_};
        const DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(dialog_, GWL_STYLE));
        const DWORD exStyle = static_cast<DWORD>(::GetWindowLongPtrW(dialog_, GWL_EXSTYLE));
        ::AdjustWindowRectEx(&frame, style, ::GetMenu(dialog_) != nullptr, exStyle);
        ::SetWindowPos(dialog_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    bool ApplyShape() {
        HRGN region = ::CreateRectRgn(0, 0, 0, 0);
        if (!region) return false;
        // Client coordinates to window coordinates (the same when there is no frame).
        POINT origin{0, 0};
        ::ClientToScreen(dialog_, &origin);
        RECT window;
        ::GetWindowRect(dialog_, &window);
        // A window at (100, 100) whose client area starts at (108, 131) gives offsets of 8 and 31,
        // so a rectangle at the client origin starts at (8, 31) in the region. The offsets hold
        // only for the present frame.
        const int dx = origin.x - window.left, dy = origin.y - window.top;
        for (const Rect& r : shape_) {
            HRGN part = ::CreateRectRgn(r.x + dx, r.y + dy, r.x + dx + r.width, r.y + dy + r.height);
            const int combined = part ? ::CombineRgn(region, region, part, RGN_OR) : ERROR;
            if (part) ::DeleteObject(part);
            if (combined == ERROR) {
                ::DeleteObject(region);
                // The window keeps its former shape, because the region is set only once it is
                // complete.
                return false;
            }
        }
        // On success the system owns the region.
        if (!::SetWindowRgn(dialog_, region, TRUE)) {
            ::DeleteObject(region);
            return false;
        }
        return true;
    }
    void ApplyPlacement() {
        RECT window;
        ::GetWindowRect(dialog_, &window);
        int x = x_, y = y_;
        if (placement_ == Placement::Centred) {
            MONITORINFO monitor{};
            monitor.cbSize = sizeof monitor;
            ::GetMonitorInfoW(::MonitorFromWindow(dialog_, MONITOR_DEFAULTTOPRIMARY), &monitor);
            const RECT& area = monitor.rcWork;
            // Centres in the work area, which leaves out the taskbar: a 416x339 window in a work
            // area of 1920x1040 at the origin goes to (752, 350).
            x = area.left + ((area.right - area.left) - (window.right - window.left)) / 2;
            y = area.top + ((area.bottom - area.top) - (window.bottom - window.top)) / 2;
        } else if (placement_ == Placement::Template) {
            return;
        }
        ::SetWindowPos(dialog_, HWND_NOTOPMOST, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    }
    void ApplyIcon() {
        if (!icon_) return;
        ::SendMessageW(dialog_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
        ::SendMessageW(dialog_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    // Makes an icon from the pixels, or null for an empty image or on failure. CreateIconIndirect
    // wants a mask beside the colour bitmap and copies both, so the two are deleted here and the
    // caller owns just the icon.
    static HICON ToIcon(const Image& image) {
        if (image.Empty()) return nullptr;
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = image.width;
        info.bmiHeader.biHeight = -image.height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HBITMAP colour = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
        HICON icon = nullptr;
        if (colour && mask) {
            // The copy takes its length from the vector, so pixels must not hold more than width
            // times height values.
            std::memcpy(bits, image.pixels.data(), image.pixels.size() * sizeof(uint32_t));
            ICONINFO parts{TRUE, 0, 0, mask, colour};
            icon = ::CreateIconIndirect(&parts);
        }
        if (colour) ::DeleteObject(colour);
        if (mask) ::DeleteObject(mask);
        return icon;
    }

    // Everything asked for before the dialog existed, in the order the dialog code expects.
    void OnInitDialog(HWND dialog) {
        // Set first, because the Apply methods below work on dialog_.
        dialog_ = dialog;
        ::SetWindowTextW(dialog_, Wide(title_));
        for (auto& [id, control] : controls_) {
            control.window = ::GetDlgItem(dialog_, id);
            // A control that the template lacks stays a mere record: calls for it still store and
            // return values but show nothing.
            if (!control.window) continue;
            if (control.hasFont) ApplyFont(control);
            ::SetWindowTextW(control.window, Wide(control.text));
            ::EnableWindow(control.window, control.enabled ? TRUE : FALSE);
            ::MoveWindow(control.window, control.rect.x, control.rect.y, control.rect.width,
                         control.rect.height, FALSE);
            // Only the drawn kinds are subclassed; the others keep the painting of their window
            // class.
            if (control.kind == ControlKind::Drawn || control.kind == ControlKind::DrawnButton)
                ::SetWindowSubclass(control.window, &Win32DialogWindow::DrawnControlProc, 0,
                                    reinterpret_cast<DWORD_PTR>(this));
        }
        // The order matters: the style decides the frame, the frame the outer size and the offset
        // of the shape, and centring needs the final size.
        if (!captioned_) ApplyCaptioned();
        if (width_ > 0) ApplyClientSize();
        if (hasShape_) ApplyShape();
        ApplyPlacement();
        ApplyIcon();
        for (const auto& [id, period] : timers_)
            ::SetTimer(dialog_, static_cast<UINT_PTR>(id), period, nullptr);
        // Kept posts are released only now, when the controls, the timers and the window's size
        // are in place.
        poster_->Open(dialog_);
        {
            std::lock_guard<std::mutex> guard(Live().mutex);
            Live().window = dialog_;
        }
        Live().changed.notify_all();
        if (ended_) ::EndDialog(dialog_, result_);
    }
    void OnDestroy() {
        poster_->Close();
        {
            std::lock_guard<std::mutex> guard(Live().mutex);
            // Cleared only if it is still this dialog, so that another one which has registered
            // since is not hidden from RunOnUiThread.
            if (Live().window == dialog_) Live().window = nullptr;
        }
        // Calls still queued would be dropped with the window, and their callers would wait on.
        MSG queued;
        // This empties the queue for good: callers post under the Live() lock and only to the
        // window named there, which was cleared above, so no further call can follow.
        while (::PeekMessageW(&queued, dialog_, kRunOnUiMessage, kRunOnUiMessage, PM_REMOVE))
            reinterpret_cast<UiCall*>(queued.lParam)->Run();
        for (const auto& [id, period] : timers_) ::KillTimer(dialog_, static_cast<UINT_PTR>(id));
        for (auto& [id, control] : controls_) {
            if (control.window) {
                // A parent gets WM_DESTROY before its children are destroyed, so the controls can
                // still be asked for their last text and state.
                wchar_t buffer[512];
                const int length =
                    ::GetWindowTextW(control.window, buffer, static_cast<int>(std::size(buffer)));
                control.text = FromWide(buffer, static_cast<size_t>(length > 0 ? length : 0));
                control.enabled = ::IsWindowEnabled(control.window) != FALSE;
            }
            // From here on FindByWindow no longer finds the control, and the setters go back to
            // recording only.
            control.window = nullptr;
        }
        dialog_ = nullptr;
    }

    // Draws a control into an off-screen bitmap: the background under it, then the control.
    void PaintControl(Control& control, HDC target) {
        RECT client;
        ::GetClientRect(control.window, &client);
        const int width = client.right, height = client.bottom;
        if (width <= 0 || height <= 0) return;
        HDC memory = ::CreateCompatibleDC(target);
        HBITMAP bitmap = ::CreateCompatibleBitmap(target, width, height);
        if (!memory || !bitmap) {  // nothing is drawn without the off-screen bitmap
            if (bitmap) ::DeleteObject(bitmap);
            if (memory) ::DeleteDC(memory);
            return;
        }
        HGDIOBJ previous = ::SelectObject(memory, bitmap);
        if (paintsBackground_) {
            // Shifts the origin so that the background is painted in dialog coordinates: for a
            // control at (50, 80), what is drawn at (50, 80) lands at (0, 0) of the bitmap. The
            // old origin is restored before the control itself is drawn.
            POINT old;
            ::SetViewportOrgEx(memory, -control.rect.x, -control.rect.y, &old);
            GdiCanvas background(memory);
            events_.OnPaintBackground(background);
            ::SetViewportOrgEx(memory, old.x, old.y, nullptr);
        } else {
            ::FillRect(memory, &client, ::GetSysColorBrush(COLOR_BTNFACE));
        }
        ControlState state;
        state.enabled = ::IsWindowEnabled(control.window) != FALSE;
        state.hover = control.hover;
        // BM_GETSTATE is a button message, so the other drawn controls are not asked and keep the
        // default for pressed.
        if (control.kind == ControlKind::DrawnButton)
            state.pressed = (::SendMessageW(control.window, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0;
        GdiCanvas canvas(memory);
        // Draws over the background in the same bitmap; the finished picture then reaches the
        // screen in one copy, without flicker.
        events_.OnPaintControl(control.id, state, canvas);
        ::BitBlt(target, 0, 0, width, height, memory, 0, 0, SRCCOPY);
        ::SelectObject(memory, previous);
        ::DeleteObject(bitmap);
        ::DeleteDC(memory);
    }

    // Stands in front of the control's own window procedure. Painting and erasing are answered
    // here; the rest goes on to the control, so a drawn button still behaves as a button. data is
    // the window object passed to SetWindowSubclass.
    static LRESULT CALLBACK DrawnControlProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                             UINT_PTR, DWORD_PTR data) {
        auto* self = reinterpret_cast<Win32DialogWindow*>(data);
        Control* control = self->FindByWindow(window);
        if (!control) return ::DefSubclassProc(window, message, wParam, lParam);
        switch (message) {
            case WM_PAINT: {
                PAINTSTRUCT paint;
                // BeginPaint also marks the area as painted; without it WM_PAINT would keep
                // coming.
                HDC dc = ::BeginPaint(window, &paint);
                self->PaintControl(*control, dc);
                ::EndPaint(window, &paint);
                return 0;
            }
            case WM_PRINTCLIENT:
                self->PaintControl(*control, reinterpret_cast<HDC>(wParam));
                return 0;
            case WM_ERASEBKGND:
                // Says the background is done: PaintControl covers the whole client area, and
                // erasing first would flicker.
                return 1;
            case WM_MOUSEMOVE:
                if (!control->hover) {
                    control->hover = true;
                    // A leave notice is given once per request, so it is asked for again each time
                    // the pointer enters. The hover flag keeps further moves from repeating the
                    // request and the repaint.
                    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
                    ::TrackMouseEvent(&track);
                    ::InvalidateRect(window, nullptr, FALSE);
                }
                break;
            case WM_MOUSELEAVE:
                control->hover = false;
                ::InvalidateRect(window, nullptr, FALSE);
                break;
            case WM_NCDESTROY:
                ::RemoveWindowSubclass(window, &Win32DialogWindow::DrawnControlProc, 0);
                break;
            default:
                break;
        }
        // The control handles the message before the repaint is asked for, so that PaintControl
        // finds the new state.
        const LRESULT result = ::DefSubclassProc(window, message, wParam, lParam);
        // The button's own handling changed its pushed, focus or enabled state: show it.
        if (control->kind == ControlKind::DrawnButton) {
            switch (message) {
                case WM_LBUTTONDOWN:
                case WM_LBUTTONDBLCLK:
                case WM_LBUTTONUP:
                case WM_MOUSEMOVE:
                case WM_KEYDOWN:
                case WM_KEYUP:
                case WM_CAPTURECHANGED:
                case WM_ENABLE:
                case WM_SETFOCUS:
                case WM_KILLFOCUS:
                case BM_SETSTATE:
                    ::InvalidateRect(window, nullptr, FALSE);
                    break;
                default:
                    break;
            }
        }
        return result;
    }

    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_INITDIALOG) {
            // The object comes in through the parameter that RunModal gave to DialogBoxParamW and
            // is kept in the dialog's user slot for later messages.
            auto* self = reinterpret_cast<Win32DialogWindow*>(lParam);
            ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
            self->OnInitDialog(dialog);
            return TRUE;
        }
        auto* self = reinterpret_cast<Win32DialogWindow*>(::GetWindowLongPtrW(dialog, DWLP_USER));
        // Some messages arrive before WM_INITDIALOG, when the slot is still empty; they get the
        // default handling.
        if (!self) return FALSE;
        return self->Handle(dialog, message, wParam, lParam);
    }

    // The return value of a dialog procedure only says whether the message was handled; the result
    // for the sender goes into DWLP_MSGRESULT.
    INT_PTR Answer(HWND dialog, LONG_PTR result) {
        ::SetWindowLongPtrW(dialog, DWLP_MSGRESULT, result);
        return TRUE;
    }

    INT_PTR Handle(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
        // Takes the messages from 0x403 to 0x7FFF as the program's own. kRunOnUiMessage is 0x8100
        // and lies outside, so it reaches the switch.
        if (message >= kFirstPostedMessage && message < WM_APP) {
            events_.OnPosted(message, wParam, lParam);
            return Answer(dialog, 1);
        }
        switch (message) {
            case kRunOnUiMessage:
                reinterpret_cast<UiCall*>(lParam)->Run();
                return Answer(dialog, 0);
            case WM_COMMAND:
                // The Escape key and the close button also arrive here, as a click with the id
                // IDCANCEL.
                if (HIWORD(wParam) == BN_CLICKED) events_.OnCommand(LOWORD(wParam));
                return TRUE;
            case WM_TIMER:
                events_.OnTimer(static_cast<int>(wParam));
                return TRUE;
            case WM_ERASEBKGND:
                if (!paintsBackground_) return FALSE;
                {
                    GdiCanvas canvas(reinterpret_cast<HDC>(wParam));
                    events_.OnPaintBackground(canvas);
                }
                return Answer(dialog, 1);
            case WM_CTLCOLORSTATIC:
                if (!paintsBackground_) return FALSE;
                ::SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
                // The colour messages are an exception: the brush is returned directly, not
                // through Answer. A null brush leaves the painted background under the text.
                return reinterpret_cast<INT_PTR>(::GetStockObject(NULL_BRUSH));
            case WM_NCHITTEST:
                if (!dragAnywhere_) return FALSE;
                // Calling every point of the dialog its caption lets the system do the dragging.
                // Controls answer their own hit tests and can still be clicked.
                return Answer(dialog, HTCAPTION);
            case WM_DESTROY:
                OnDestroy();
                return FALSE;
            default:
                return FALSE;
        }
    }

    // Borrowed: the receiver must outlive this window.
    WindowEvents& events_;
    std::u16string title_;
    std::shared_ptr<Win32Poster> poster_;
    HWND dialog_ = nullptr;
    std::map<int, Control> controls_;
    std::map<int, unsigned> timers_;
    // Zero width means that no size was asked for, and the template's size stays.
    int width_ = 0, height_ = 0;
    bool captioned_ = true;
    // Zero until the caption is first removed.
    LONG_PTR savedStyle_ = 0;
    // Kept apart from shape_, because an empty list is a shape too: one that shows nothing.
    bool hasShape_ = false;
    std::vector<Rect> shape_;
    Placement placement_ = Placement::Template;
    int x_ = 0, y_ = 0;
    bool paintsBackground_ = false;
    bool dragAnywhere_ = false;
    HICON icon_ = nullptr;
    int openBoxes_ = 0;
    bool ended_ = false;
    int result_ = 0;
};

}  // namespace

// Checks once whether a dialog can be shown at all and gives later callers the same answer. The
// first call should come from the thread that will open links, because COM is set up on that
// thread alone. error is written only on failure.
bool Initialize(std::string& error) {
    static std::once_flag once;
    static std::string problem;
    std::call_once(once, [] {
        INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
        if (!::InitCommonControlsEx(&classes)) {
            problem = "the common controls could not be registered";
            return;
        }
        // The web site is opened through the shell, which wants COM on the calling thread.
        (void)::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        if (!::FindResourceW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(129), RT_DIALOG)) {
            problem = "the program carries no dialog template 129 (it was linked without its resources)";
            return;
        }
        // A window that cannot be created means there is no desktop to show the dialog on.
        HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                       ::GetModuleHandleW(nullptr), nullptr);
        if (!probe) {
            problem =
                "no desktop to show the progress window on (error " + std::to_string(::GetLastError()) + ")";
            return;
        }
        ::DestroyWindow(probe);
    });
    if (!problem.empty()) error = problem;
    return problem.empty();
}

// Nothing appears until RunModal; calls made before that are recorded.
std::unique_ptr<Window> CreateDialogWindow(WindowEvents& events, const std::u16string& title) {
    return std::make_unique<Win32DialogWindow>(events, title);
}

bool OpenUrl(const std::u16string& url, std::string& why) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The shell shows no error box of its own; the caller gets the reason in why.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_INVOKEIDLIST;
    info.lpFile = Wide(url);
    info.nShow = SW_SHOWNORMAL;
    if (::ShellExecuteExW(&info)) return true;
    // Read at once and set again at the end, as building the text in between may change the last
    // error.
    const DWORD error = ::GetLastError();
    why = "ShellExecuteExW failed (error " + std::to_string(error) + ")";
    platform::SetLastError(error);
    return false;
}

// Blocks until fn has run on the dialog's thread. It must not be called from that thread, which
// would then wait for a message only it can handle, nor where no dialog will be shown, as the wait
// for one has no time limit.
void RunOnUiThread(const std::function<void()>& fn) {
    // Posted, not sent: it runs after what other threads posted before it (a sent message would
    // overtake them), also inside a message box's loop.
    UiCall call{&fn, {}};
    // Taken before the post, since the dialog's thread may run the call at once.
    std::future<void> done = call.done.get_future();
    {
        // The dialog may still be starting: wait for it. Posting under the lock keeps the post
        // ahead of the dialog's end, which runs what is still queued.
        std::unique_lock<std::mutex> lock(Live().mutex);
        // Returns at once if a dialog is already up; the condition also guards against waking
        // without cause.
        Live().changed.wait(lock, [] { return Live().window != nullptr; });
        // A call that could not be posted will not be run, so waiting for it would not end.
        if (!::PostMessageW(Live().window, kRunOnUiMessage, 0, reinterpret_cast<LPARAM>(&call))) return;
    }
    done.wait();
}

}  // namespace platform::ui
