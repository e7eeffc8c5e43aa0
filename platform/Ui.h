// The windowing service of the progress dialog: one top-level window with child controls, a shape,
// timers, messages posted from other threads, message boxes and drawing. Implemented with GTK 3 on
// its X11 backend (posix/GtkUi.cpp) and with the dialog manager of USER32 and GDI (win32/Ui.cpp);
// every call but Poster::Post and RunOnUiThread runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::ui {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Pixels 0xAARRGGBB, rows from the top; alpha is 0 (transparent) or 0xFF.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    bool Empty() const { return width <= 0 || height <= 0; }
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    uint32_t& At(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

inline constexpr uint32_t kOpaque = 0xFF000000u;

struct Font {
    std::string face;
    int pixelHeight = 0;  // character height in pixels, independent of the screen's resolution
    int weight = 400;
    bool italic = false;
};

struct FontMetrics {
    int averageWidth = 0;  // width of the 52 Latin letters / 52
    int height = 0;        // line height
};

enum class ControlKind {
    PushButton,   // a standard button
    StaticLeft,   // text, left-aligned, end ellipsis, vertically centred, transparent
    StaticRight,  // text, right-aligned, vertically centred, transparent
    DrawnButton,  // painted by the window's owner; hover, pressed and click tracked here
    Drawn,        // painted by the window's owner; no input
};

struct ControlState {
    bool enabled = true;
    bool pressed = false;
    bool hover = false;
};

// A drawing surface, its origin at the painted control's top-left corner.
class Canvas {
public:
    virtual ~Canvas() = default;
    // Draws the image at x, y; transparent pixels leave what is below.
    virtual void DrawImage(const Image& image, int x, int y) = 0;
    virtual void FillRect(const Rect& rect, uint32_t rgb) = 0;
    // The rectangle that text takes, centred with word breaks within `within`.
    virtual Rect MeasureText(const std::u16string& text, const Font& font, const Rect& within) = 0;
    // Draws text centred with word breaks in rect, from its top, in the colour rgb.
    virtual void DrawText(const std::u16string& text, const Font& font, uint32_t rgb, const Rect& rect) = 0;
    virtual int VerticalDotsPerInch() = 0;
};

class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    virtual void OnCommand(int id) = 0;
    virtual void OnTimer(int id) = 0;
    virtual void OnPosted(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
    // Called only while the window paints its own background (SetPaintsBackground).
    virtual void OnPaintBackground(Canvas& canvas) = 0;
    virtual void OnPaintControl(int id, const ControlState& state, Canvas& canvas) = 0;
};

// Posts to a window from any thread; after the window is gone, posts are dropped.
class Poster {
public:
    virtual ~Poster() = default;
    virtual void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) = 0;
};

enum class BoxButtons { Ok, YesNo };
enum class BoxIcon { Information, Warning, Error };
enum class BoxAnswer { Ok = 1, Yes = 6, No = 7 };

class Window {
public:
    virtual ~Window() = default;

    virtual void AddControl(int id, ControlKind kind, const std::u16string& text, const Rect& rect,
                            bool visible) = 0;
    virtual void MoveControl(int id, const Rect& rect) = 0;
    virtual Rect ControlRect(int id) = 0;
    virtual void SetControlText(int id, const std::u16string& text) = 0;
    virtual std::u16string ControlText(int id) = 0;
    virtual void SetControlFont(int id, const Font& font) = 0;
    virtual void EnableControl(int id, bool enabled) = 0;
    virtual bool ControlEnabled(int id) = 0;
    virtual bool ControlVisible(int id) = 0;
    // Repaints the control's part of the window before returning to the message loop's next wait.
    virtual void InvalidateControl(int id) = 0;

    virtual void SetClientSize(int width, int height) = 0;
    virtual Rect ClientRect() = 0;
    // A standard captioned frame, or a bare popup.
    virtual void SetCaptioned(bool captioned) = 0;
    virtual bool Captioned() = 0;
    // Cuts the window to the union of the rectangles (client coordinates). False when the system
    // refused the shape.
    [[nodiscard]] virtual bool SetShape(const std::vector<Rect>& region) = 0;
    virtual void MoveTo(int x, int y) = 0;
    virtual Rect ScreenRect() = 0;
    virtual void CenterOnScreen() = 0;
    virtual void SetPaintsBackground(bool paints) = 0;
    // Pressing the window's own surface (not a control) starts moving the window.
    virtual void SetDragAnywhere(bool drag) = 0;
    virtual void SetIcon(const Image& icon) = 0;
    virtual void Minimize() = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;

    virtual void SetTimer(int id, unsigned periodMs) = 0;
    virtual void KillTimer(int id) = 0;
    virtual std::shared_ptr<Poster> GetPoster() = 0;

    // A modal box owned by this window; posted messages and timers go on while it is open.
    virtual BoxAnswer MessageBox(const std::u16string& text, const std::u16string& caption,
                                 BoxButtons buttons, BoxIcon icon, bool defaultNo) = 0;

    virtual FontMetrics MeasureFont(const Font& font) = 0;

    // Runs the window's message loop until EndDialog; returns the last value EndDialog was given.
    virtual int RunModal() = 0;
    // Ends the modal loop (once the handler that calls it, and any box it opened, have returned).
    virtual void EndDialog(int result) = 0;
};

// Connects to the display (X11; on Windows the desktop, and the program's dialog template must be
// there). False with a message for the user when there is none.
[[nodiscard]] bool Initialize(std::string& error);

std::unique_ptr<Window> CreateDialogWindow(WindowEvents& events, const std::u16string& title);

// Hands an address to the desktop's opener (xdg-open; ShellExecuteExW), without waiting and without
// a shell. False, with the reason in words, when no opener could be started.
[[nodiscard]] bool OpenUrl(const std::u16string& url, std::string& why);

// Runs fn on the user-interface thread and waits for it (tests and benchmarks observe the window).
void RunOnUiThread(const std::function<void()>& fn);

}  // namespace platform::ui
