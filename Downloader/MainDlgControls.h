// The progress dialog's template, its bitmap shape and 96-DPI layout, and its drawn controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Ui.h"

using platform::ui::Image;
using platform::ui::Rect;

// ---- Dialog template 129, kept as data ----
inline constexpr uint32_t WS_POPUP = 0x80000000u;
inline constexpr uint32_t WS_VISIBLE = 0x10000000u;
inline constexpr uint32_t WS_CAPTION = 0x00C00000u;
inline constexpr uint32_t WS_SYSMENU = 0x00080000u;
inline constexpr uint32_t DS_SETFONT = 0x00000040u;
inline constexpr uint32_t DS_SHELLFONT = 0x00000048u;

struct DialogControlTemplate {
    int id;
    platform::ui::ControlKind kind;
    const char16_t* text;
    int x, y, cx, cy;  // dialog units
    bool visible;
};

struct DialogTemplate {
    int id;
    const char16_t* caption;
    uint32_t style;
    uint32_t exStyle;
    bool hasMenu;
    int x, y, cx, cy;  // dialog units
    int pointSize;
    int weight;
    bool italic;
    const char* face;
    std::vector<DialogControlTemplate> controls;
};

inline constexpr int IDD_MAINDLG = 129;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_PROGRESS = 1000;
inline constexpr int IDC_STAGE_TEXT = 1002;
inline constexpr int IDC_PERCENT_TEXT = 1003;
inline constexpr int IDC_DRAWN_CANCEL = 1004;
inline constexpr int IDC_MIN = 1005;

// The template of a dialog id, or null.
const DialogTemplate* FindDialogTemplate(int id);

// The font a template asks for ("MS Shell Dlg" 8 pt without DS_SETFONT / DS_SHELLFONT), created for
// 96 DPI: character height point size x 96 / 72.
platform::ui::Font TemplateFontAt96Dpi(const DialogTemplate& dialog);

// Dialog units to pixels with the font's metrics: x and width by average width / 4, y and height by
// height / 8, truncated.
Rect DialogUnitsToPixels(int x, int y, int cx, int cy, const platform::ui::FontMetrics& metrics);
// The client size of the template's dialog, computed in floating point and truncated.
void TemplateClientSize(const DialogTemplate& dialog, const platform::ui::FontMetrics& metrics, int& width,
                        int& height);

// ---- Bitmaps ----
// Decodes a Windows bitmap file (uncompressed 8, 24 or 32 bits per pixel). False for anything
// malformed or truncated.
[[nodiscard]] bool DecodeBitmapFile(const uint8_t* data, size_t size, Image& image);
// Reads and decodes a bitmap file (relative paths against the current directory).
[[nodiscard]] bool LoadBitmapFromFile(const std::u16string& path, Image& image);
// A bitmap resource of the launcher (133, 134, 201, 203-206) or its icon (128).
[[nodiscard]] bool LoadBitmapResource(int id, Image& image);
[[nodiscard]] bool LoadIconResource(int id, Image& image);

// The window region of a bitmap: per row, one rectangle per run of pixels whose colour differs
// from transparentColor (0xRRGGBB) in any bit.
std::vector<Rect> BuildRegionRects(const Image& bitmap, uint32_t transparentColor);

// ---- Image lists (32-bit colour, masked adds) ----
class ImageList {
public:
    ImageList() = default;
    // Image size from the first bitmap, as the dialog creates its lists.
    void Create(int width, int height);
    // Adds the bitmap, cut into images of the list's width; pixels of maskColor become transparent.
    // Returns the index of the first image added, -1 on failure.
    int AddMasked(const Image& bitmap, uint32_t maskColor);
    int Count() const { return static_cast<int>(images_.size()); }
    const Image* Get(int index) const;
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<Image> images_;
};

// An image list built from bitmap resources (the first that loads gives the size); a bitmap that
// does not load leaves its place empty.
ImageList BuildImageList(const std::vector<int>& bitmapIds);

// ---- The drawn "Cancel" button ----
class MyButton {
public:
    static constexpr uint32_t kCaptionColor = 0xFFFFFF;
    static constexpr int kCaptionHeight = 16;

    void SetImageList(ImageList list) { imageList_ = std::move(list); }
    // Image indices: normal, pushed, focus-or-hover, disabled (-1: the normal image).
    void SetImages(int normal, int pushed, int hover, int disabled);
    // Subclasses the control and sizes it to its images (auto-size).
    void Attach(platform::ui::Window& window, int id);
    // The image index this state shows; -1 when the list has none.
    int ChooseImage(const platform::ui::ControlState& state) const;
    void DoPaint(platform::ui::Canvas& canvas, const platform::ui::ControlState& state, const Rect& client);

    uint32_t captionColor = kCaptionColor;
    bool hoverStyle = true;

private:
    ImageList imageList_;
    int normal_ = -1, pushed_ = -1, hover_ = -1, disabled_ = -1;
};

// ---- The animated progress bar ----
class CMyProgressBarCtrl {
public:
    static constexpr int kFrames = 19;

    void SetFill(Image fill) { fill_ = std::move(fill); }
    void SetRange(int low, int high);
    // PBM_SETPOS: the position, kept within the range.
    void SetPos(int position);
    int Pos() const { return position_; }
    // Width of the fill for a bar W pixels wide.
    int FillWidth(int width) const;
    // The bar's picture at its size: empty bar, the fill shifted by the frame, the end masks.
    // Empty when there is no fill bitmap.
    Image Compose(int width, int height) const;
    void Paint(platform::ui::Canvas& canvas, const Rect& client) const;

    int frame = 0;

private:
    Image fill_;
    int low_ = 0, high_ = 100, position_ = 0;
};

// The CDialogRegionT state: the skin, its region and the layout's font.
template <class T>
class CDialogRegionT {
public:
    static constexpr uint32_t kTransparentColor = 0xFF00FF;
    static constexpr const char16_t* kSkinFile = u"Skyvane_downloader.bmp";

    virtual ~CDialogRegionT() = default;
    virtual void DrawAfterBackground(platform::ui::Canvas&) {}

    // Loads the skin, lays the dialog out at 96 DPI and cuts the window to the skin.
    [[nodiscard]] bool ApplyBitmapShape(platform::ui::Window& window);
    [[nodiscard]] bool BuildRegionFromBitmap();
    void LayoutAt96Dpi(platform::ui::Window& window);
    // WM_ERASEBKGND while the shape is in force.
    void PaintShapeBackground(platform::ui::Canvas& canvas);

    std::vector<Rect> region;
    Image shapeBitmap;
    uint32_t shapeApplied = 0;
    uint32_t dragAnywhere = 0;
    uint32_t transparentColor = kTransparentColor;
    platform::ui::Font layoutFont;
};

// Applies the template's layout with its 96-DPI font: the dialog's client size and every control.
void ApplyTemplateLayout(platform::ui::Window& window, const DialogTemplate& dialog,
                         platform::ui::Font& font);

template <class T>
void CDialogRegionT<T>::LayoutAt96Dpi(platform::ui::Window& window) {
    ApplyTemplateLayout(window, *FindDialogTemplate(IDD_MAINDLG), layoutFont);
}

template <class T>
bool CDialogRegionT<T>::BuildRegionFromBitmap() {
    region = BuildRegionRects(shapeBitmap, transparentColor);
    return true;
}

template <class T>
bool CDialogRegionT<T>::ApplyBitmapShape(platform::ui::Window& window) {
    transparentColor = kTransparentColor;
    Image loaded;
    bool haveBitmap = LoadBitmapFromFile(kSkinFile, loaded);
    shapeBitmap = haveBitmap ? std::move(loaded) : Image{};
    LayoutAt96Dpi(window);
    if (!haveBitmap) return false;
    // The style keeps only WS_POPUP | WS_SYSMENU: the caption and border go.
    bool wasCaptioned = window.Captioned();
    window.SetCaptioned(false);
    if (!BuildRegionFromBitmap()) {
        window.SetCaptioned(wasCaptioned);
        return false;
    }
    window.SetClientSize(shapeBitmap.width, shapeBitmap.height);
    if (window.SetShape(region)) {
        Rect screen = window.ScreenRect();
        window.MoveTo(screen.x + screen.width / 2 - shapeBitmap.width / 2,
                      screen.y + screen.height / 2 - shapeBitmap.height / 2);
        window.SetPaintsBackground(true);
        shapeApplied = 1;
    }
    dragAnywhere = 1;
    // Hit tests answer "caption" only while the shape is in force.
    window.SetDragAnywhere(shapeApplied != 0);
    return true;
}

template <class T>
void CDialogRegionT<T>::PaintShapeBackground(platform::ui::Canvas& canvas) {
    if (!shapeApplied) return;
    canvas.DrawImage(shapeBitmap, 0, 0);
    DrawAfterBackground(canvas);
}
