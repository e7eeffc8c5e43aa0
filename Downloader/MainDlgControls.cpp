/*
 * Lays out the main dialog and draws its skinned parts. Template units become pixels through the
 * measured font, and embedded bitmaps are decoded into Image objects. These are then cut into
 * pictures for MyButton or kept whole as the fill of CMyProgressBarCtrl. Painting only reads that
 * state, so pictures, range and position have to be set beforehand; without pictures a button is
 * drawn plain and the bar not at all. A pixel is 0xRRGGBB joined with kOpaque, and a pixel of 0 is
 * transparent.
 */
#include "Downloader/MainDlgControls.h"

#include <algorithm>
#include <cstring>

#include "Downloader/SkvResources.h"
#include "common/Logger.h"
#include "platform/AtomicFile.h"
#include "platform/Text.h"

using platform::ui::Canvas;
using platform::ui::ControlKind;
using platform::ui::ControlState;
using platform::ui::Font;
using platform::ui::FontMetrics;

namespace {

// Positions and sizes are in dialog units, which grow with the font. CMainDlg::OnInitDialog later
// moves the bar, both texts and the drawn Cancel to fixed pixels, so a change to their rectangles
// here does not show on the screen.
const DialogTemplate kMainDialog{
    IDD_MAINDLG,
    u"Skyvane Download",
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_SETFONT,
    0,
    false,
    0,
    0,
    306,
    102,
    8,
    400,
    false,
    "MS Sans Serif",
    {
        {IDCANCEL, ControlKind::PushButton, u"Cancel", 214, 73, 50, 14, false},
        {IDC_PROGRESS, ControlKind::Drawn, u"", 32, 54, 229, 12, true},
        {IDC_STAGE_TEXT, ControlKind::StaticLeft, u"message", 43, 40, 215, 14, true},
        {IDC_PERCENT_TEXT, ControlKind::StaticRight, u"0%", 205, 40, 39, 14, true},
        {IDC_DRAWN_CANCEL, ControlKind::DrawnButton, u"Cancel", 252, 7, 47, 27, true},
        {IDC_MIN, ControlKind::DrawnButton, u"Min", 146, 7, 70, 26, false},
    },
};

// Reads 1 to 4 bytes, lowest first, whatever the machine's own byte order: 0x36, 0x01 gives
// 0x0136, or 310. The caller must have checked that the bytes exist.
uint32_t ReadLe(const uint8_t* p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

}  // namespace

const DialogTemplate* FindDialogTemplate(int id) {
    return id == IDD_MAINDLG ? &kMainDialog : nullptr;
}

Font TemplateFontAt96Dpi(const DialogTemplate& dialog) {
    Font font;
    if ((dialog.style & DS_SETFONT) || (dialog.style & DS_SHELLFONT) == DS_SHELLFONT) {
        font.face = dialog.face;
        font.weight = dialog.weight;
        font.italic = dialog.italic;
        // A negative height asks for the character height rather than the cell height, as in
        // Windows fonts. The division truncates: 8 points give 8 * 96 / 72 = 10, so -10.
        font.pixelHeight = -(dialog.pointSize * 96 / 72);
    } else {
        font.face = "MS Shell Dlg";
        font.pixelHeight = -(8 * 96 / 72);
    }
    return font;
}

Rect DialogUnitsToPixels(int x, int y, int cx, int cy, const FontMetrics& m) {
    // Multiplying before dividing keeps the precision, and the rest is cut off. With an average
    // width of 6 and a height of 13, the bar's 32, 54, 229, 12 become 48, 87, 343, 19.
    return Rect{x * m.averageWidth / 4, y * m.height / 8, cx * m.averageWidth / 4, cy * m.height / 8};
}

void TemplateClientSize(const DialogTemplate& dialog, const FontMetrics& m, int& width, int& height) {
    // Fractions are dropped here too: with the metrics 6 and 13, 306 by 102 units make 459 by 165
    // pixels.
    width = static_cast<int>(dialog.cx * static_cast<double>(m.averageWidth) / 4.0);
    height = static_cast<int>(dialog.cy * static_cast<double>(m.height) / 8.0);
}

void ApplyTemplateLayout(platform::ui::Window& window, const DialogTemplate& dialog, Font& font) {
    font = TemplateFontAt96Dpi(dialog);
    // The font has to be measured in this window first, as every size below is a multiple of its
    // metrics. The caller gets the font back through the parameter.
    FontMetrics metrics = window.MeasureFont(font);
    int width = 0, height = 0;
    TemplateClientSize(dialog, metrics, width, height);
    window.SetClientSize(width, height);
    for (const DialogControlTemplate& control : dialog.controls) {
        if (control.id == 0) continue;
        window.SetControlFont(control.id, font);
        window.MoveControl(control.id,
                           DialogUnitsToPixels(control.x, control.y, control.cx, control.cy, metrics));
    }
}

// ---- Bitmaps ----

bool DecodeBitmapFile(const uint8_t* data, size_t size, Image& image) {
    // Takes uncompressed bitmaps of 8, 24 or 32 bits and checks each header value before using it
    // as an offset or a size. The caller's image is touched only on success.
    constexpr size_t kFileHeader = 14;
    // These 54 bytes cover every header field read below, and they keep the subtraction in the
    // infoSize check from wrapping.
    if (size < kFileHeader + 40 || data[0] != 'B' || data[1] != 'M') return false;
    const uint32_t pixelOffset = ReadLe(data + 10, 4);
    const uint8_t* info = data + kFileHeader;
    const uint32_t infoSize = ReadLe(info, 4);
    if (infoSize < 40 || infoSize > size - kFileHeader) return false;
    const int32_t width = static_cast<int32_t>(ReadLe(info + 4, 4));
    const int32_t rawHeight = static_cast<int32_t>(ReadLe(info + 8, 4));
    const uint32_t planes = ReadLe(info + 12, 2), bits = ReadLe(info + 14, 2);
    const uint32_t compression = ReadLe(info + 16, 4);
    uint32_t colours = ReadLe(info + 32, 4);
    // The limit also keeps the arithmetic in range: at 32 bits a full picture takes 65536 * 16384
    // bytes, which is 2 to the power of 30. It rules out the one negative height that could not be
    // negated as well.
    constexpr int32_t kMaxSide = 16384;
    if (planes != 1 || compression != 0 || width <= 0 || width > kMaxSide || rawHeight == 0 ||
        rawHeight < -kMaxSide || rawHeight > kMaxSide)
        return false;
    if (bits != 8 && bits != 24 && bits != 32) return false;
    // A negative height means the rows are stored from the top down.
    const bool topDown = rawHeight < 0;
    const int32_t height = topDown ? -rawHeight : rawHeight;

    std::vector<uint32_t> palette;
    if (bits == 8) {
        // In this format a count of 0 stands for the full 256 entries.
        if (colours == 0) colours = 256;
        if (colours > 256) return false;
        const size_t paletteAt = kFileHeader + infoSize;
        if (paletteAt + colours * 4 > size) return false;
        for (uint32_t i = 0; i < colours; ++i) {
            const uint8_t* p = data + paletteAt + i * 4;
            // Entries are stored as blue, green, red and a fourth byte, which is ignored.
            palette.push_back(platform::ui::kOpaque | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0]);
        }
    }
    // Stored rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and a
    // stride of 16.
    const size_t stride = ((static_cast<size_t>(width) * bits / 8) + 3) & ~size_t{3};
    // The offset is compared with size first, so the subtraction after it cannot wrap.
    if (pixelOffset < kFileHeader + infoSize || pixelOffset > size ||
        stride * static_cast<size_t>(height) > size - pixelOffset)
        return false;

    Image out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height);
    for (int32_t row = 0; row < height; ++row) {
        const uint8_t* line =
            data + pixelOffset + stride * static_cast<size_t>(topDown ? row : height - 1 - row);
        for (int32_t x = 0; x < width; ++x) {
            uint32_t pixel;
            if (bits == 8) {
                // An index past the palette rejects the whole bitmap instead of reading beyond the
                // table.
                if (line[x] >= palette.size()) return false;
                pixel = palette[line[x]];
            } else {
                const uint8_t* p = line + static_cast<size_t>(x) * (bits / 8);
                // The fourth byte of a 32-bit pixel is not used as transparency; every decoded
                // pixel is opaque.
                pixel = platform::ui::kOpaque | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
            }
            out.At(x, row) = pixel;
        }
    }
    image = std::move(out);
    return true;
}

bool LoadBitmapFromFile(const std::u16string& path, Image& image) {
    std::vector<uint8_t> bytes;
    // Files over 64 MiB are not decoded.
    constexpr size_t kMaxBitmapFile = 64u << 20;
    if (!platform::ReadWholeFile(platform::Utf16ToUtf8(path), kMaxBitmapFile, bytes)) return false;
    return DecodeBitmapFile(bytes.data(), bytes.size(), image);
}

namespace {

bool LoadResource(char kind, int id, Image& image) {
    // The kind is part of the key, so a bitmap and an icon may share an id. Both are stored as
    // bitmap files and go through the same decoder.
    for (size_t i = 0; i < kSkvResourceCount; ++i) {
        const SkvResource& r = kSkvResources[i];
        if (r.kind == kind && r.id == id) return DecodeBitmapFile(r.data, r.size, image);
    }
    return false;
}

}  // namespace

bool LoadBitmapResource(int id, Image& image) {
    return LoadResource('B', id, image);
}

bool LoadIconResource(int id, Image& image) {
    if (!LoadResource('I', id, image)) return false;
    // Icons are drawn with magenta as their transparent colour.
    for (uint32_t& pixel : image.pixels)
        if ((pixel & 0xFFFFFF) == 0xFF00FF) pixel = 0;
    return true;
}

// Covers the pixels that differ from the key colour with rectangles one row high, one for each
// unbroken run. A row with key pixels at 0 and 1, others at 2 to 5 and a key pixel at 6 gives {2,
// y, 4, 1}.
std::vector<Rect> BuildRegionRects(const Image& bitmap, uint32_t transparentColor) {
    std::vector<Rect> rects;
    const uint32_t key = transparentColor & 0xFFFFFF;
    for (int y = 0; y < bitmap.height; ++y) {
        int x = 0;
        while (x < bitmap.width) {
            while (x < bitmap.width && (bitmap.At(x, y) & 0xFFFFFF) == key) ++x;
            int start = x;
            while (x < bitmap.width && (bitmap.At(x, y) & 0xFFFFFF) != key) ++x;
            // No run is left when the key colour reaches the right edge, as start then equals the
            // width.
            if (x > start) rects.push_back(Rect{start, y, x - start, 1});
        }
    }
    return rects;
}

// ---- Image lists ----

void ImageList::Create(int width, int height) {
    width_ = width;
    height_ = height;
    images_.clear();
}

int ImageList::AddMasked(const Image& bitmap, uint32_t maskColor) {
    // Create must have set a frame size, and the bitmap must hold at least one whole frame.
    if (width_ <= 0 || height_ <= 0 || bitmap.width < width_ || bitmap.height < height_) return -1;
    const int first = Count();
    // Cuts the bitmap into frames from left to right and drops a rest that is too narrow: 100
    // pixels with a frame width of 30 give frames at 0, 30 and 60. Rows below the frame height are
    // ignored.
    for (int left = 0; left + width_ <= bitmap.width; left += width_) {
        Image image;
        image.width = width_;
        image.height = height_;
        image.pixels.resize(static_cast<size_t>(width_) * height_);
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                uint32_t pixel = bitmap.At(left + x, y);
                image.At(x, y) = (pixel & 0xFFFFFF) == (maskColor & 0xFFFFFF) ? 0 : pixel;
            }
        images_.push_back(std::move(image));
    }
    return first;
}

const Image* ImageList::Get(int index) const {
    if (index < 0 || index >= Count()) return nullptr;
    // The pointer stays valid only until the list is changed.
    return &images_[static_cast<size_t>(index)];
}

ImageList BuildImageList(const std::vector<int>& bitmapIds) {
    constexpr uint32_t kMaskGreen = 0x00FF00;
    std::vector<Image> bitmaps;
    for (int id : bitmapIds) {
        Image bitmap;
        if (LoadBitmapResource(id, bitmap))
            bitmaps.push_back(std::move(bitmap));
        else
            LOG(LOG_ERROR, "LoadBitmap(%d) failed", id);
    }
    ImageList list;
    if (bitmaps.empty()) return list;
    // The first bitmap that loaded sets the frame size for the whole list. One that failed takes
    // no index, and one several frames wide takes several.
    list.Create(bitmaps.front().width, bitmaps.front().height);
    for (const Image& bitmap : bitmaps)
        if (list.AddMasked(bitmap, kMaskGreen) < 0) LOG(LOG_ERROR, "ImageList add failed");
    return list;
}

// ---- MyButton ----

void MyButton::SetImages(int normal, int pushed, int hover, int disabled) {
    normal_ = normal;
    pushed_ = pushed;
    hover_ = hover;
    disabled_ = disabled;
}

void MyButton::Attach(platform::ui::Window& window, int id) {
    const Image* first = imageList_.Get(0);
    // Only the size changes, to that of the first picture; the button's place stays.
    if (!first) return;  // no images: the button keeps its size
    Rect rect = window.ControlRect(id);
    window.MoveControl(id, Rect{rect.x, rect.y, first->width, first->height});
}

int MyButton::ChooseImage(const ControlState& state) const {
    int index;
    // Disabled wins over pressed, and pressed over hover, which counts only with hoverStyle.
    if (!state.enabled)
        index = disabled_;
    else if (state.pressed)
        index = pushed_;
    else if (hoverStyle && state.hover)
        index = hover_;
    else
        index = normal_;
    // With images 0, 1, 1, -1 a disabled button thus shows picture 0. An index the list does not
    // hold becomes -1, and DoPaint then draws the plain face.
    if (index == -1) index = normal_;
    return imageList_.Get(index) ? index : -1;
}

void MyButton::DoPaint(Canvas& canvas, const ControlState& state, const Rect& client) {
    const int index = ChooseImage(state);
    LOG(LOG_TRACE, "DoPaint() nImage=%d, bHover=%d", index, hoverStyle ? 1 : 0);
    const Image* image = imageList_.Get(index);
    if (image) {
        canvas.DrawImage(*image, 0, 0);
    } else {
        // Without its bitmaps the button is drawn plain: a dark face under the white caption.
        constexpr uint32_t kPlainFace = 0x4A525E, kPlainEdge = 0x2A3038;
        canvas.FillRect(client, kPlainEdge);
        // One pixel smaller on each side, so the colour beneath remains as a border; a pressed
        // button has the border's colour all over.
        canvas.FillRect(Rect{client.x + 1, client.y + 1, client.width - 2, client.height - 2},
                        state.pressed ? kPlainEdge : kPlainFace);
    }
    LOG(LOG_TRACE, "DoPaint() rc(l,t,r,b)=(%ld,%ld,%ld,%ld)", client.x, client.y, client.x + client.width,
        client.y + client.height);
    const Image* first = imageList_.Get(0);
    const int imageWidth = first ? first->width : client.width;
    const int imageHeight = first ? first->height : client.height;
    LOG(LOG_TRACE, "DoPaint() imageInfo.rcImage(l,t,r,b)=(%ld,%ld,%ld,%ld)", 0, 0, imageWidth, imageHeight);

    platform::ui::Font font{"Arial", kCaptionHeight, 400, false};
    LOG(LOG_TRACE, "DoPaint() iVerticalDotsPerInch=%d", canvas.VerticalDotsPerInch());
    LOG(LOG_TRACE, "DoPaint() plf->lfHeight=%ld", kCaptionHeight);
    const std::u16string caption = u"Cancel";
    Rect measured = canvas.MeasureText(caption, font, client);
    LOG(LOG_TRACE, "DoPaint() lTempRect(l,t,r,b)=(%ld,%ld,%ld,%ld)", measured.x, measured.y,
        measured.x + measured.width, measured.y + measured.height);
    // Centres the caption on the picture's height: 15 for the picture and 12 for the text give 7 -
    // 6 = 1.
    const int top = imageHeight / 2 - measured.height / 2;
    canvas.DrawText(caption, font, captionColor, Rect{client.x, top, client.width, imageHeight - top});
}

// ---- CMyProgressBarCtrl ----

namespace {

// The end mask, column by column from the outer end inwards; bit j is row j.
constexpr int kMaskColumns = 5, kMaskRows = 12;
// A '1' puts a pixel of the end piece over the bar and a '0' keeps what is there. The outermost
// column is replaced whole and the fifth only in its first and last rows, which rounds the end.
constexpr const char* kEndMask[kMaskColumns] = {
    "111111111111", "111100001111", "111000000111", "110000000011", "100000000001",
};

}  // namespace

void CMyProgressBarCtrl::SetRange(int low, int high) {
    low_ = low;
    high_ = high;
    // Brings the old position into the new range.
    SetPos(position_);
}

void CMyProgressBarCtrl::SetPos(int position) {
    // The limits are sorted because std::clamp needs the lower one first, and a range may run
    // downwards.
    position_ = std::clamp(position, std::min(low_, high_), std::max(low_, high_));
}

int CMyProgressBarCtrl::FillWidth(int width) const {
    // An empty range would divide by zero below. For 0 to 100, position 50 in a width of 315 gives
    // 157.
    if (high_ == low_) return 0;
    return static_cast<int>(static_cast<double>(position_ - low_) / (high_ - low_) * width);
}

Image CMyProgressBarCtrl::Compose(int W, int H) const {
    Image bar;
    if (fill_.Empty() || W <= 0 || H <= 0) return bar;
    bar.width = W;
    bar.height = H;
    // Starts as opaque black, which remains wherever the bitmap has no pixel to give.
    bar.pixels.assign(static_cast<size_t>(W) * H, platform::ui::kOpaque);
    auto source = [&](int x, int y, uint32_t& pixel) {
        // Outside the bitmap the target keeps its pixel, so a bitmap smaller than the bar needs no
        // other check.
        if (x < 0 || y < 0 || x >= fill_.width || y >= fill_.height) return false;
        pixel = fill_.At(x, y);
        return true;
    };
    // The empty bar: the bitmap's top-left W x H pixels.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) source(x, y, bar.At(x, y));
    // The fill: the bitmap placed at (F - frame - W, -H), (W + frame) x 2H, so it ends at F.
    const int F = FillWidth(W);
    // For W = 315, F = 157 and frame = 3, left is -161: column 0 of the bar shows bitmap column
    // 161 and column 156 shows 317. Each further frame moves the pattern one pixel to the left,
    // while the fill still ends at F.
    const int left = F - frame - W;
    for (int y = 0; y < H; ++y)
        for (int x = std::max(0, left); x < std::min(W, left + W + frame); ++x)
            source(x - left, y + H, bar.At(x, y));
    // The ends: the empty bar's left end and the fill's right end.
    for (int i = 0; i < kMaskColumns; ++i)
        for (int j = 0; j < kMaskRows && j < H; ++j) {
            if (kEndMask[i][j] != '1') continue;
            // The end pieces lie in the bitmap from row 24 down, below the empty and filled bands
            // of a bar 12 high.
            if (i < W) source(i, 24 + j, bar.At(i, j));
            // Counts inwards from the last filled column; with a fill narrower than the mask, the
            // columns left of the bar are skipped.
            const int x = F - 1 - i;
            if (x >= 0 && x < W) source(W - 1 - i, 24 + j, bar.At(x, j));
        }
    return bar;
}

void CMyProgressBarCtrl::Paint(Canvas& canvas, const Rect& client) const {
    Image bar = Compose(client.width, client.height);
    if (bar.Empty()) return;  // no off-screen picture: nothing is drawn
    canvas.DrawImage(bar, 0, 0);
}
