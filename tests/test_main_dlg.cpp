// The progress dialog's pieces that need no display: error texts, bitmaps and their region, the
// bar's picture, the template layout and the drawn button's choice of image.
#include <gtest/gtest.h>

#include <filesystem>

#include "Downloader/MainDlg.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

using namespace skvtest;
using platform::ui::ControlState;

namespace {

// The colour that marks cut-away pixels. Its red and blue bytes are equal, so it can't reveal
// swapped channels; other tests use 0x123456 or plain red and blue for that.
constexpr uint32_t kMagenta = 0xFF00FF;

// Sets the opaque bits on every pixel, because decoded bitmaps carry them too and the tests
// compare whole 32-bit values.
Image Solid(int width, int height, uint32_t rgb) {
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<size_t>(width) * height, platform::ui::kOpaque | rgb);
    return image;
}

// A 24-bit bottom-up bitmap file of the image.
std::string EncodeBmp(const Image& image) {
    // Bitmap rows are padded to a multiple of four bytes: a width of 7 needs 21 bytes and takes
    // 24.
    const int stride = (image.width * 3 + 3) & ~3;
    const uint32_t dataSize = static_cast<uint32_t>(stride * image.height), offset = 54;
    std::string out = "BM";
    // Appends the low bytes of the value, lowest first, as the format stores its numbers. The
    // order of the calls below is the header layout, and the malformed-file test patches it by
    // position: pixel offset at byte 10, info header size at 14, width at 18, height at 22, bits
    // per pixel at 28 and compression at 30.
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put(offset + dataSize, 4);
    put(0, 4);
    put(offset, 4);
    put(40, 4);
    put(static_cast<uint32_t>(image.width), 4);
    put(static_cast<uint32_t>(image.height), 4);
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(dataSize, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    // A positive height means the bottom row is stored first, so the rows are written from the
    // last one up.
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x) {
            uint32_t p = image.At(x, y);
            // Each pixel is stored as blue, green, red. The opaque bits are dropped, as 24-bit
            // files have no room for them.
            out.push_back(static_cast<char>(p & 0xFF));
            out.push_back(static_cast<char>((p >> 8) & 0xFF));
            out.push_back(static_cast<char>((p >> 16) & 0xFF));
        }
        out.append(static_cast<size_t>(stride - image.width * 3), '\0');
    }
    return out;
}

bool Decode(const std::string& bytes, Image& image) {
    return DecodeBitmapFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), image);
}

TEST(MainDlgText, BuildErrorTextAppendsTheLocationInTenDigitsAndTheValueInUpperHex) {
    // The location is padded with zeros to ten digits, which is the full width of the largest
    // 32-bit value, so it never needs more. That last case also fails if the number is printed as
    // signed. The value has no padding, and zero still prints one digit.
    struct Case {
        uint32_t location, value;
        const char16_t* suffix;
    } cases[] = {
        {123, 0x57, u"(E:0000000123:57)"},
        {123, 0, u"(E:0000000123:0)"},
        {1133107295, 0xABCDEF, u"(E:1133107295:ABCDEF)"},
        {4294967295u, 0xFFFFFFFFu, u"(E:4294967295:FFFFFFFF)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CMainDlg::BuildErrorText(u"Text", c.location, c.value),
                  u"\nText\n\n" + std::u16string(c.suffix));
}

TEST(MainDlgBitmap, DecodesTheGeneratedAssetsAndTheirResources) {
    Image skin;
    ASSERT_TRUE(
        LoadBitmapFromFile(platform::Utf8ToUtf16(SKV_SOURCE_DIR "/assets/Skyvane_downloader.bmp"), skin));
    EXPECT_EQ(skin.width, 460);
    EXPECT_EQ(skin.height, 150);
    // The mask removes the opacity bits, so this checks the colour alone. The magenta is still
    // present in the decoded skin; cutting it out is left to the region.
    EXPECT_EQ(skin.At(0, 0) & 0xFFFFFF, kMagenta) << "the corners are cut";
    struct Resource {
        int id, width, height;
    } resources[] = {{133, 16, 16}, {134, 16, 16}, {201, 355, 36}, {203, 90, 22},
                     {204, 90, 22}, {205, 90, 22}, {206, 90, 22}};
    for (const Resource& r : resources) {
        Image image;
        ASSERT_TRUE(LoadBitmapResource(r.id, image)) << r.id;
        EXPECT_EQ(image.width, r.width) << r.id;
        EXPECT_EQ(image.height, r.height) << r.id;
    }
    Image icon;
    ASSERT_TRUE(LoadIconResource(128, icon));
    // Compared with plain 0: transparent pixels lose their colour as well as their opacity.
    EXPECT_EQ(icon.At(0, 0), 0u) << "the icon's magenta is transparent";
    Image none;
    EXPECT_FALSE(LoadBitmapResource(999, none));
}

TEST(MainDlgBitmap, RejectsMalformedAndTruncatedFiles) {
    const std::string good = EncodeBmp(Solid(7, 5, 0x123456));
    Image image;
    // The unpatched file must decode first; otherwise each rejection below could come from a fault
    // in the encoder. Pixel (6, 4) is the last one of the 7 x 5 image, so the row padding and row
    // order are covered too.
    ASSERT_TRUE(Decode(good, image));
    EXPECT_EQ(image.At(6, 4), platform::ui::kOpaque | 0x123456);

    // Works on a fresh copy each time, so every case differs from the good file in one place.
    auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        std::string copy = good;
        for (uint8_t b : bytes) copy[at++] = static_cast<char>(b);
        return copy;
    };
    // The good file has 54 + 5 x 24 = 174 bytes. The one-byte-short case loses nothing but padding
    // and is still refused. The huge width is 0x7FFFFFFF, whose row size overflows 32 bits when
    // multiplied by 3, and the pixel offset 0xFFF0 points far beyond the end.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header only", good.substr(0, 54)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"not BM", patched(0, {'X'})},
        {"zero width", patched(18, {0, 0, 0, 0})},
        {"huge width", patched(18, {0xFF, 0xFF, 0xFF, 0x7F})},
        {"negative width", patched(18, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"zero height", patched(22, {0, 0, 0, 0})},
        {"16 bits per pixel", patched(28, {16, 0})},
        {"compressed", patched(30, {1, 0, 0, 0})},
        {"pixels past the end", patched(10, {0xF0, 0xFF, 0, 0})},
        {"info header past the end", patched(14, {0xFF, 0xFF, 0, 0})},
    };
    for (const Case& c : cases) {
        Image out;
        EXPECT_FALSE(Decode(c.bytes, out)) << c.what;
    }
}

TEST(MainDlgBitmap, EightBitPixelsOutsideThePaletteAreRejected) {
    // 2 x 1, 8 bits, a palette of 2 colours; the second pixel names colour 5.
    std::string bmp = "BM";
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) bmp.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    // File size 66: 14 bytes of file header, 40 of info header, 8 for two palette entries and 4
    // for one padded row. The pixels start at 62, right after the palette.
    put(14 + 40 + 8 + 4, 4);
    put(0, 4);
    put(14 + 40 + 8, 4);
    for (uint32_t v : {40u, 2u, 1u}) put(v, 4);
    put(1, 2);
    put(8, 2);
    // In order: no compression, 4 bytes of pixels, two resolutions left at zero, 2 palette
    // colours, and 0 for the important ones. The 2 is what makes index 5 invalid; a full 8-bit
    // palette would have 256 entries.
    for (uint32_t v : {0u, 4u, 0u, 0u, 2u, 0u}) put(v, 4);
    put(0x00FF0000, 4);  // colour 0: red (stored blue, green, red, 0)
    put(0x000000FF, 4);  // colour 1: blue
    // One row: index 1, index 0 and two bytes of padding. The length is given because the literal
    // contains NULs. The indices are in reverse palette order, so the first pixel must come out
    // blue and the second red.
    std::string valid = bmp + std::string("\x01\x00\x00\x00", 4);
    Image image;
    ASSERT_TRUE(Decode(valid, image));
    EXPECT_EQ(image.At(0, 0), platform::ui::kOpaque | 0x0000FF);
    EXPECT_EQ(image.At(1, 0), platform::ui::kOpaque | 0xFF0000);
    std::string invalid = bmp + std::string("\x00\x05\x00\x00", 4);
    EXPECT_FALSE(Decode(invalid, image));
}

// Every row gives one rectangle per run of pixels that are not magenta, one pixel high. Row 0
// gives its full width, row 1 nothing, row 2 columns 1 to 4, and row 3 the single pixel at column
// 2.
TEST(MainDlgRegion, MagentaRowsLeaveTheRegionAndAnyOtherColourStays) {
    Image bitmap = Solid(6, 4, 0x336699);
    for (int x = 0; x < 6; ++x) bitmap.At(x, 1) = platform::ui::kOpaque | kMagenta;  // a whole row cut
    bitmap.At(0, 2) = platform::ui::kOpaque | kMagenta;
    bitmap.At(5, 2) = platform::ui::kOpaque | kMagenta;
    for (int x = 0; x < 6; ++x) bitmap.At(x, 3) = platform::ui::kOpaque | kMagenta;
    // 0xFF01FF looks the same to the eye but stays in the region, so the match has to be exact,
    // with no tolerance.
    bitmap.At(2, 3) = platform::ui::kOpaque | (kMagenta ^ 0x000100);  // one bit off magenta
    std::vector<Rect> region = BuildRegionRects(bitmap, kMagenta);
    ASSERT_EQ(region.size(), 3u);
    auto same = [](const Rect& a, const Rect& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    EXPECT_TRUE(same(region[0], Rect{0, 0, 6, 1}));
    EXPECT_TRUE(same(region[1], Rect{1, 2, 4, 1}));
    EXPECT_TRUE(same(region[2], Rect{2, 3, 1, 1}));
}

class ProgressBarPicture : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here keeps the test body from running, so no test reads pixels from an empty
        // image.
        ASSERT_TRUE(LoadBitmapResource(201, fill_));
        bar_.SetFill(fill_);
        bar_.SetRange(0, 100);
    }
    uint32_t Fill(int x, int y) const { return fill_.At(x, y); }

    // The size of the drawn bar. The fill bitmap is 355 x 36, three bands of 12 rows: the empty
    // bar at row 0, the moving fill at row 12 and the end pieces at row 24. Its 40 columns beyond
    // W leave room for the shift per frame.
    static constexpr int W = 315, H = 12;
    Image fill_;
    CMyProgressBarCtrl bar_;
};

TEST_F(ProgressBarPicture, FillWidthFollowsThePosition) {
    struct Case {
        // The width is 315 x position / 100 with the fraction dropped: 50 gives 157.5 and so 157,
        // and 99 gives 311.85 and so 311. Positions outside the range count as its nearest end.
        int position, width;
    } cases[] = {{0, 0}, {1, 3}, {50, 157}, {99, 311}, {100, 315}, {150, 315}, {-5, 0}};
    for (const Case& c : cases) {
        bar_.SetPos(c.position);
        EXPECT_EQ(bar_.FillWidth(W), c.width) << c.position;
    }
}

TEST_F(ProgressBarPicture, TheFillEndsAtItsWidthAndMovesOneToTheLeftPerFrame) {
    bar_.SetPos(50);
    const int F = 157;
    for (int frame = 0; frame < CMyProgressBarCtrl::kFrames; ++frame) {
        bar_.frame = frame;
        // With F = 157, column 5 shows fill column 5 - 157 + 315 = 163 in frame 0 and 164 in frame
        // 1. Each frame reads one column further right, so the pattern seems to move left.
        Image picture = bar_.Compose(W, H);
        // Inside (clear of the end masks) the bar shows the fill rows at column x - F + frame + W.
        for (int y = 0; y < H; ++y)
            for (int x = 5; x < F - 5; ++x)
                ASSERT_EQ(picture.At(x, y), Fill(x - F + frame + W, y + H)) << frame << " " << x << "," << y;
        // Past the fill the empty bar.
        for (int x = F + 1; x < W - 5; ++x) ASSERT_EQ(picture.At(x, 5), Fill(x, 5));
        // The end masks: column 0 of every row and the fill's last column take the end pixels.
        for (int y = 0; y < H; ++y) {
            EXPECT_EQ(picture.At(0, y), Fill(0, 24 + y));
            EXPECT_EQ(picture.At(F - 1, y), Fill(W - 1, 24 + y));
        }
        // The end pieces are laid on through a mask and not as full columns. One column in from
        // the end, the top row takes the end piece while row 5 still shows the moving fill.
        EXPECT_EQ(picture.At(F - 2, 0), Fill(W - 2, 24)) << "mask column 1, row 0 is set";
        EXPECT_EQ(picture.At(F - 2, 5), Fill(F - 2 - F + frame + W, 5 + H))
            << "mask column 1, row 5 is clear";
    }
    bar_.frame = 0;
    Image first = bar_.Compose(W, H);
    bar_.frame = 1;
    Image next = bar_.Compose(W, H);
    // Compares two pictures directly, without the column formula used above. The loop stops one
    // column earlier because x + 1 must stay clear of the end mask as well.
    for (int x = 5; x < F - 6; ++x) EXPECT_EQ(next.At(x, 6), first.At(x + 1, 6)) << x;
}

TEST_F(ProgressBarPicture, EmptyAndFullBars) {
    bar_.SetPos(0);
    Image empty = bar_.Compose(W, H);
    // Runs up to the last column, since an empty bar has no right end piece; the left five columns
    // are skipped.
    for (int x = 5; x < W; ++x) EXPECT_EQ(empty.At(x, 6), Fill(x, 6));
    bar_.SetPos(100);
    Image full = bar_.Compose(W, H);
    // With the fill as wide as the bar the shift cancels out, so fill column x shows at x. This
    // holds for frame 0, the one a new bar is expected to start with.
    for (int x = 5; x < W - 5; ++x) EXPECT_EQ(full.At(x, 6), Fill(x, 6 + H));
    EXPECT_EQ(full.At(W - 1, 6), Fill(W - 1, 24 + 6));
}

TEST_F(ProgressBarPicture, NoFillBitmapDrawsNothing) {
    // SetFill is never called here, so a bar used before its bitmap is loaded must give an empty
    // image and not fail.
    CMyProgressBarCtrl bare;
    bare.SetPos(50);
    EXPECT_TRUE(bare.Compose(W, H).Empty());
}

TEST(MainDlgLayout, DialogUnitsScaleByTheFontAt96Dpi) {
    const DialogTemplate& dialog = *FindDialogTemplate(IDD_MAINDLG);
    platform::ui::Font font = TemplateFontAt96Dpi(dialog);
    EXPECT_EQ(font.face, "MS Sans Serif");
    EXPECT_EQ(font.pixelHeight, -10);
    EXPECT_EQ(font.weight, 400);
    // Fixed metrics keep the results independent of the fonts installed on the machine.
    platform::ui::FontMetrics metrics{6, 13};
    int width = 0, height = 0;
    TemplateClientSize(dialog, metrics, width, height);
    EXPECT_EQ(width, 459);   // 306 x 6 / 4
    EXPECT_EQ(height, 165);  // 102 x 13 / 8 = 165.75, truncated
    // Horizontal units are multiplied by 6 / 4 and vertical ones by 13 / 8, dropping fractions: 43
    // gives 64.5 and so 64, 215 gives 322, and 14 gives 22.75 and so 22.
    Rect r = DialogUnitsToPixels(43, 40, 215, 14, metrics);
    EXPECT_EQ(r.x, 64);
    EXPECT_EQ(r.y, 65);
    EXPECT_EQ(r.width, 322);
    EXPECT_EQ(r.height, 22);
    EXPECT_EQ(FindDialogTemplate(130), nullptr);
}

// Stands in for a screen and notes what was drawn. It keeps pointers to the images, not copies, so
// they may be followed only while the button's image list lives; text details are those of the
// last DrawText call.
class RecordingCanvas : public platform::ui::Canvas {
public:
    void DrawImage(const Image& image, int, int) override { images.push_back(&image); }
    void FillRect(const Rect&, uint32_t rgb) override { fills.push_back(rgb); }
    // Every text measures 40 x 18, so the centring can be checked with exact numbers.
    Rect MeasureText(const std::u16string&, const platform::ui::Font&, const Rect& within) override {
        return Rect{within.x, within.y, 40, 18};
    }
    void DrawText(const std::u16string& text, const platform::ui::Font& font, uint32_t rgb,
                  const Rect& rect) override {
        texts.push_back(text);
        textFont = font;
        textColour = rgb;
        textRect = rect;
    }
    // Deliberately not 96: a font height scaled by the resolution would come out as 24 instead of
    // 16.
    int VerticalDotsPerInch() override { return 144; }

    std::vector<const Image*> images;
    std::vector<uint32_t> fills;
    std::vector<std::u16string> texts;
    platform::ui::Font textFont;
    uint32_t textColour = 0;
    Rect textRect;
};

TEST(MainDlgButton, ChoosesTheImageOfItsState) {
    MyButton button;
    button.SetImageList(BuildImageList({205, 206, 204, 203}));
    button.SetImages(0, 1, 2, 3);
    // The flags are enabled, pressed and mouse over, in that order. Disabled beats everything,
    // pressed beats the mouse, and the mouse matters when neither of the others applies.
    struct Case {
        ControlState state;
        int image;
    } cases[] = {
        {{true, false, false}, 0}, {{true, true, false}, 1},  {{true, true, true}, 1},
        {{true, false, true}, 2},  {{false, false, true}, 3}, {{false, true, false}, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(button.ChooseImage(c.state), c.image);
    button.hoverStyle = false;
    EXPECT_EQ(button.ChooseImage({true, false, true}), 0)
        << "without the hover style the mouse changes nothing";
    // This state is disabled, which would use the fourth image; -1 there means none was given.
    button.SetImages(0, -1, -1, -1);
    EXPECT_EQ(button.ChooseImage({false, false, false}), 0) << "-1 falls back to the normal image";
}

TEST(MainDlgButton, DrawsWhiteArialCancelWhateverItsImages) {
    MyButton button;
    button.SetImageList(BuildImageList({205, 206, 204, 203}));
    button.SetImages(0, 1, 2, 3);
    RecordingCanvas canvas;
    // The rectangle is 15 high but the button images are 22, so the checks below show which height
    // places the text.
    button.DoPaint(canvas, ControlState{}, Rect{0, 0, 90, 15});
    ASSERT_EQ(canvas.images.size(), 1u);
    EXPECT_TRUE(canvas.fills.empty());
    ASSERT_EQ(canvas.texts.size(), 1u);
    EXPECT_EQ(canvas.texts[0], u"Cancel");
    EXPECT_EQ(canvas.textColour, 0xFFFFFFu);
    EXPECT_EQ(canvas.textFont.face, "Arial");
    EXPECT_EQ(canvas.textFont.pixelHeight, 16) << "16 whatever the screen's resolution";
    // Centred on the image: 11 - 9 = 2. Centring on the 15-high rectangle would give 7 - 9 = -2
    // and push the text above the button.
    EXPECT_EQ(canvas.textRect.y, 22 / 2 - 18 / 2);
    EXPECT_EQ(canvas.textRect.y + canvas.textRect.height, 22) << "the text box ends at the image's height";

    MyButton plain;  // no bitmaps: a plain button, still captioned
    // Neither id has a bitmap, so the indices set next refer to nothing. The button must then
    // paint itself with two filled rectangles and still draw its caption.
    plain.SetImageList(BuildImageList({990, 991}));
    plain.SetImages(0, 1, 2, 3);
    RecordingCanvas plainCanvas;
    plain.DoPaint(plainCanvas, ControlState{}, Rect{0, 0, 90, 15});
    EXPECT_TRUE(plainCanvas.images.empty());
    EXPECT_EQ(plainCanvas.fills.size(), 2u);
    ASSERT_EQ(plainCanvas.texts.size(), 1u);
    EXPECT_EQ(plainCanvas.texts[0], u"Cancel");
}

TEST(MainDlgButton, ImageListsMakeGreenTransparent) {
    ImageList list = BuildImageList({205});
    ASSERT_EQ(list.Count(), 1);
    const Image* image = list.Get(0);
    EXPECT_EQ(image->At(0, 0), 0u) << "the rounded corner is green in the bitmap";
    // A pixel near the middle of the 90 x 22 image stays fully opaque, so the mask removes the
    // green and not the whole picture.
    EXPECT_EQ(image->At(45, 11) >> 24, 0xFFu);
    ImageList wide;
    wide.Create(3, 2);
    // The result is the index of the first image added. 7 / 3 gives two images, and the seventh
    // column is left over and dropped.
    EXPECT_EQ(wide.AddMasked(Solid(7, 2, 0x00FF00), 0x00FF00), 0) << "cut into two images of 3";
    EXPECT_EQ(wide.Count(), 2);
    EXPECT_EQ(wide.AddMasked(Solid(2, 2, 0), 0x00FF00), -1) << "narrower than one image";
}

}  // namespace
