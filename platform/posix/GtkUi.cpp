// The dialog window with GTK 3 on X11: one drawing area paints the background and the drawn
// controls; labels and the standard button sit above it in a fixed layer that lets input through.
#include <gtk/gtk.h>

#include <cmath>
#include <future>
#include <map>
#include <mutex>

#include "platform/Text.h"
#include "platform/Ui.h"

namespace platform::ui {
namespace {

// Turns GTK signals, timeouts and idle callbacks into calls on a WindowEvents object, and lets
// that object change the dialog through the Window interface. The static handlers get the window
// as their user data and work on controls_, the map that holds the state of each control. Methods
// that change a control update its record and queue a redraw; the painting happens later, when
// OnDraw hands a CairoCanvas to the event object. Initialize must succeed before
// CreateDialogWindow is called, and RunModal then runs the main loop until EndDialog stops it.
// Other threads get in through the poster or RunOnUiThread, both of which queue work on that loop.
std::string Narrow(const std::u16string& text) {
    return Utf16ToUtf8(text);
}

// A Windows font height: negative is the character (em) height, positive the cell height.
PangoFontDescription* Describe(const Font& font, PangoContext* context) {
    // The caller owns the returned description and must free it.
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, font.face.c_str());
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
    pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // A height of -16 gives an em of 16 straight away. A positive height also starts as the em,
    // and stays so when there is no context to measure with.
    double em = std::abs(font.pixelHeight);
    if (font.pixelHeight > 0 && context) {
        // The ratio of cell to em depends on the font, so it is measured at a trial size of 100
        // pixels. Family, weight and style must be set before this, as they select the font that
        // is measured.
        pango_font_description_set_absolute_size(desc, 100.0 * PANGO_SCALE);
        PangoFontMetrics* metrics = pango_context_get_metrics(context, desc, nullptr);
        double cell = (pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) /
                      static_cast<double>(PANGO_SCALE);
        pango_font_metrics_unref(metrics);
        // For a height of 20 and a measured cell of 125 at em 100, the em becomes 20 * 100 / 125 =
        // 16. If the metrics come back as zero, the division is skipped and the height is used as
        // the em.
        if (cell > 0) em = font.pixelHeight * 100.0 / cell;
    }
    // An absolute size is in device units, so the screen resolution does not scale it as it would
    // a point size.
    pango_font_description_set_absolute_size(desc, em * PANGO_SCALE);
    return desc;
}

// The part `part` of the image (image coordinates, within it) as a surface of the part's size.
cairo_surface_t* ToSurface(const Image& image, const GdkRectangle& part) {
    // The caller owns the surface and must destroy it.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, part.width, part.height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    // The stride is in bytes and is cairo's choice, so rows are found through it and not through
    // the width.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < part.height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < part.width; ++x) {
            uint32_t pixel = image.At(part.x + x, part.y + y);
            // Cairo expects premultiplied colour, so a pixel with zero alpha must have zero colour
            // too: 0x00FF00FF becomes 0, while 0xFF102030 is kept as it is.
            row[x] = (pixel >> 24) ? pixel : 0;  // alpha is all or nothing: no premultiplying needed
        }
    }
    // Cairo must be told that the pixels were written behind its back, or it may go on using what
    // it had cached; this pairs with the flush above.
    cairo_surface_mark_dirty(surface);
    return surface;
}

cairo_surface_t* ToSurface(const Image& image) {
    return ToSurface(image, GdkRectangle{0, 0, image.width, image.height});
}

// Borrows the cairo context for the length of one draw call and never frees it. Coordinates are in
// the context's current user space, so after the translation in OnDraw the point (0, 0) is the
// control's own corner.
class CairoCanvas : public Canvas {
public:
    CairoCanvas(cairo_t* cr, GtkWidget* widget) : cr_(cr), widget_(widget) {}

    void DrawImage(const Image& image, int x, int y) override {
        if (image.Empty()) return;
        // Only the part inside the clip can show: the animation repaints a strip of the skin.
        GdkRectangle clip, placed{x, y, image.width, image.height}, part;
        if (!gdk_cairo_get_clip_rectangle(cr_, &clip)) clip = placed;
        if (!gdk_rectangle_intersect(&clip, &placed, &part)) return;
        // The part is moved from canvas to image coordinates. With an image at x = 10 and a clip
        // starting at x = 50, copying starts at image column 40, and the result is painted back at
        // canvas column 50.
        cairo_surface_t* surface =
            ToSurface(image, GdkRectangle{part.x - x, part.y - y, part.width, part.height});
        cairo_set_source_surface(cr_, surface, part.x, part.y);
        cairo_paint(cr_);
        // The context still holds its own reference to the surface as its source; this gives up
        // only ours.
        cairo_surface_destroy(surface);
    }
    void FillRect(const Rect& rect, uint32_t rgb) override {
        SetColour(rgb);
        cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
        cairo_fill(cr_);
    }
    // Only the width of `within` matters to the layout: text wraps at it, and the returned height
    // can be greater than within.height. The position is passed through unchanged.
    Rect MeasureText(const std::u16string& text, const Font& font, const Rect& within) override {
        PangoLayout* layout = Layout(text, font, within.width);
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        g_object_unref(layout);
        return Rect{within.x, within.y, width, height};
    }
    void DrawText(const std::u16string& text, const Font& font, uint32_t rgb, const Rect& rect) override {
        PangoLayout* layout = Layout(text, font, rect.width);
        // The save and restore keep the clip and the colour from leaking into whatever is drawn
        // next on the same context.
        cairo_save(cr_);
        cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
        cairo_clip(cr_);
        SetColour(rgb);
        // The layout is placed at the rectangle's top left corner. It centres the lines across the
        // width itself, but nothing centres them vertically.
        cairo_move_to(cr_, rect.x, rect.y);
        pango_cairo_show_layout(cr_, layout);
        cairo_restore(cr_);
        g_object_unref(layout);
    }
    int VerticalDotsPerInch() override {
        double dpi = gdk_screen_get_resolution(gtk_widget_get_screen(widget_));
        // GDK reports -1 when no resolution is set; 96 is then used.
        return dpi > 0 ? static_cast<int>(dpi) : 96;
    }

private:
    void SetColour(uint32_t rgb) {
        // The colour is packed as 0xRRGGBB and cairo wants fractions: 0xFF8000 becomes 1.0, about
        // 0.5 and 0.0. The result is opaque.
        cairo_set_source_rgb(cr_, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                             (rgb & 0xFF) / 255.0);
    }
    // Shared by MeasureText and DrawText, so that text wraps the same way when measured and when
    // drawn. The caller must unref the layout.
    PangoLayout* Layout(const std::u16string& text, const Font& font, int width) {
        PangoLayout* layout = pango_cairo_create_layout(cr_);
        PangoFontDescription* desc = Describe(font, pango_layout_get_context(layout));
        pango_layout_set_font_description(layout, desc);
        // The layout has made its own copy of the description.
        pango_font_description_free(desc);
        // Pango counts in units of 1/PANGO_SCALE pixel, so the pixel width is scaled up.
        pango_layout_set_width(layout, width * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        std::string utf8 = Narrow(text);
        pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
        return layout;
    }

    cairo_t* cr_;
    GtkWidget* widget_;
};

// Carries messages from other threads to the window's event object. It is shared, so callers may
// keep it longer than the window; after Close, messages are dropped.
class GtkPoster : public Poster, public std::enable_shared_from_this<GtkPoster> {
public:
    explicit GtkPoster(WindowEvents* target) : target_(target) {}

    void Post(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
        // The item holds a shared pointer to the poster, which keeps it alive until the message is
        // dispatched even if all other owners have let go. This requires the poster itself to be
        // owned by a shared_ptr.
        auto* item = new Item{shared_from_this(), message, wParam, lParam};
        // Default priority: posted messages keep pace with the animation timer.
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkPoster::Dispatch, item, nullptr);
    }
    // User-interface thread only.
    void Close() { target_ = nullptr; }

private:
    struct Item {
        std::shared_ptr<GtkPoster> poster;
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
    };
    static gboolean Dispatch(gpointer data) {
        // Taking ownership first frees the item on each way out, also when the target is gone.
        std::unique_ptr<Item> item(static_cast<Item*>(data));
        // Checked at dispatch and not in Post: a message may be queued while the window lives and
        // come up after Close.
        if (WindowEvents* target = item->poster->target_)
            target->OnPosted(item->message, item->wParam, item->lParam);
        // One idle source carries one message, so it is removed after a single run.
        return G_SOURCE_REMOVE;
    }

    WindowEvents* target_;  // read and cleared on the user-interface thread only
};

// The state of one control. A null `widget` means that OnDraw has the event object paint it;
// otherwise GTK draws it. `hover` and `pressed` are set by the mouse handlers for DrawnButton
// controls only.
struct Control {
    int id = 0;
    ControlKind kind = ControlKind::Drawn;
    Rect rect;
    bool visible = true;
    bool enabled = true;
    bool hover = false;
    bool pressed = false;
    std::u16string text;
    GtkWidget* widget = nullptr;  // labels and standard buttons
};

// Must be used on the thread that runs the GTK main loop; only the poster from GetPoster may be
// handed to other threads.
class GtkDialogWindow : public Window {
public:
    GtkDialogWindow(WindowEvents& events, const std::u16string& title)
        : events_(events), poster_(std::make_shared<GtkPoster>(&events)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // Our own reference keeps the window_ pointer valid until the destructor gives it up, even
        // after the widget has been destroyed.
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), Narrow(title).c_str());
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        overlay_ = gtk_overlay_new();
        area_ = gtk_drawing_area_new();
        fixed_ = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(overlay_), area_);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), fixed_);
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), fixed_, TRUE);
        gtk_container_add(GTK_CONTAINER(window_), overlay_);
        // A drawing area does not ask for mouse events by default; without these masks the
        // handlers connected below would not be called.
        gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                         GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
        g_signal_connect(area_, "draw", G_CALLBACK(&GtkDialogWindow::OnDraw), this);
        g_signal_connect(area_, "button-press-event", G_CALLBACK(&GtkDialogWindow::OnPress), this);
        g_signal_connect(area_, "button-release-event", G_CALLBACK(&GtkDialogWindow::OnRelease), this);
        g_signal_connect(area_, "motion-notify-event", G_CALLBACK(&GtkDialogWindow::OnMotion), this);
        g_signal_connect(area_, "leave-notify-event", G_CALLBACK(&GtkDialogWindow::OnLeave), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkDialogWindow::OnKey), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDialogWindow::OnDelete), this);
        // The children are shown now, but the window itself stays hidden until Show.
        gtk_widget_show(area_);
        gtk_widget_show(fixed_);
        gtk_widget_show(overlay_);
    }

    ~GtkDialogWindow() override {
        // Messages still in the queue hold the poster, so it must forget the event object before
        // the window goes.
        poster_->Close();
        // Each timeout holds a raw pointer to this window and must not fire again. Removing the
        // source also deletes its TimerData.
        for (auto& [id, source] : timers_) g_source_remove(source);
        // Fetched now because it is needed after the window has been destroyed.
        GdkDisplay* display = gtk_widget_get_display(window_);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        // The window is gone from the screen when this returns, not at the next loop iteration.
        gdk_display_sync(display);
        if (loop_) g_main_loop_unref(loop_);
    }

    // Push buttons and static labels get a GTK widget in the fixed layer. The other kinds get only
    // a record, which OnDraw and the mouse handlers use.
    void AddControl(int id, ControlKind kind, const std::u16string& text, const Rect& rect,
                    bool visible) override {
        Control control;
        control.id = id;
        control.kind = kind;
        control.text = text;
        control.rect = rect;
        control.visible = visible;
        if (kind == ControlKind::PushButton) {
            control.widget = gtk_button_new_with_label(Narrow(text).c_str());
        } else if (kind == ControlKind::StaticLeft || kind == ControlKind::StaticRight) {
            control.widget = gtk_label_new(Narrow(text).c_str());
            const bool left = kind == ControlKind::StaticLeft;
            gtk_label_set_xalign(GTK_LABEL(control.widget), left ? 0.0f : 1.0f);
            gtk_label_set_yalign(GTK_LABEL(control.widget), 0.5f);
            gtk_label_set_single_line_mode(GTK_LABEL(control.widget), TRUE);
            // Ellipsizing lets a label be narrower than its text, so long text is cut off with
            // dots instead of widening the label.
            if (left) gtk_label_set_ellipsize(GTK_LABEL(control.widget), PANGO_ELLIPSIZE_END);
        }
        if (control.widget) {
            gtk_fixed_put(GTK_FIXED(fixed_), control.widget, rect.x, rect.y);
            // A size request is a minimum: content that needs more room can still make the widget
            // larger.
            gtk_widget_set_size_request(control.widget, rect.width, rect.height);
            if (visible) gtk_widget_show(control.widget);
        }
        controls_[id] = control;
    }

    void MoveControl(int id, const Rect& rect) override {
        Control* control = Find(id);
        if (!control) return;
        // Queued once before and once after the change: the first call repaints the place the
        // control leaves, the second the place it moves to.
        QueueDraw(*control);
        control->rect = rect;
        if (control->widget) {
            gtk_fixed_move(GTK_FIXED(fixed_), control->widget, rect.x, rect.y);
            gtk_widget_set_size_request(control->widget, rect.width, rect.height);
        }
        QueueDraw(*control);
    }
    Rect ControlRect(int id) override {
        Control* control = Find(id);
        return control ? control->rect : Rect{};
    }
    void SetControlText(int id, const std::u16string& text) override {
        Control* control = Find(id);
        if (!control) return;
        control->text = text;
        if (control->kind == ControlKind::PushButton)
            gtk_button_set_label(GTK_BUTTON(control->widget), Narrow(text).c_str());
        else if (control->widget)
            gtk_label_set_text(GTK_LABEL(control->widget), Narrow(text).c_str());
        QueueDraw(*control);
    }
    std::u16string ControlText(int id) override {
        Control* control = Find(id);
        if (!control) return {};
        // Where there is a widget, the text is read back from GTK; only drawn controls answer from
        // the stored copy. An unknown id gives an empty string.
        if (control->kind == ControlKind::PushButton)
            return Utf8ToUtf16(gtk_button_get_label(GTK_BUTTON(control->widget)));
        if (control->widget) return Utf8ToUtf16(gtk_label_get_text(GTK_LABEL(control->widget)));
        return control->text;
    }
    // Affects labels only. Drawn controls are given a font with each canvas call, and push buttons
    // keep the theme's font.
    void SetControlFont(int id, const Font& font) override {
        Control* control = Find(id);
        if (!control || !control->widget || control->kind == ControlKind::PushButton) return;
        PangoFontDescription* desc = Describe(font, gtk_widget_get_pango_context(control->widget));
        PangoAttrList* attributes = pango_attr_list_new();
        // The list takes ownership of the attribute, and the attribute has its own copy of the
        // description, so only the list and `desc` are released here.
        pango_attr_list_insert(attributes, pango_attr_font_desc_new(desc));
        gtk_label_set_attributes(GTK_LABEL(control->widget), attributes);
        pango_attr_list_unref(attributes);
        pango_font_description_free(desc);
    }
    void EnableControl(int id, bool enabled) override {
        Control* control = Find(id);
        if (!control) return;
        control->enabled = enabled;
        // A button disabled while held down is redrawn as not pushed. OnRelease tests `enabled`
        // again before it sends a command.
        if (!enabled) control->pressed = false;
        if (control->widget) gtk_widget_set_sensitive(control->widget, enabled);
        QueueDraw(*control);
    }
    bool ControlEnabled(int id) override {
        Control* control = Find(id);
        return control && control->enabled;
    }
    bool ControlVisible(int id) override {
        Control* control = Find(id);
        return control && control->visible;
    }
    void InvalidateControl(int id) override {
        if (Control* control = Find(id)) QueueDraw(*control);
    }

    void SetClientSize(int width, int height) override {
        // Kept because ClientRect and CenterOnScreen answer from these values and not from GTK, so
        // the size must be set before centring.
        width_ = width;
        height_ = height;
        // The window is not resizable, so its size follows what its content requests.
        gtk_widget_set_size_request(area_, width, height);
        gtk_window_resize(GTK_WINDOW(window_), width, height);
    }
    Rect ClientRect() override { return Rect{0, 0, width_, height_}; }
    void SetCaptioned(bool captioned) override {
        captioned_ = captioned;
        gtk_window_set_decorated(GTK_WINDOW(window_), captioned);
    }
    bool Captioned() override { return captioned_; }
    // The visible shape is the union of the rectangles, in window coordinates; overlaps do no
    // harm. Returns false, with nothing changed, when the display has no shape support.
    bool SetShape(const std::vector<Rect>& region) override {
        if (!gdk_display_supports_shapes(gtk_widget_get_display(window_))) return false;
        cairo_region_t* shape = cairo_region_create();
        for (const Rect& r : region) {
            cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
            cairo_region_union_rectangle(shape, &rect);
        }
        gtk_widget_shape_combine_region(window_, shape);
        cairo_region_destroy(shape);
        return true;
    }
    void MoveTo(int x, int y) override { gtk_window_move(GTK_WINDOW(window_), x, y); }
    Rect ScreenRect() override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // X11 may have no primary monitor set; the first one then stands in. With no monitor at
        // all the result is an empty rectangle.
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        GdkRectangle area{0, 0, 0, 0};
        if (monitor) gdk_monitor_get_geometry(monitor, &area);
        return Rect{area.x, area.y, area.width, area.height};
    }
    void CenterOnScreen() override {
        Rect screen = ScreenRect();
        // Adding the monitor's origin matters with several screens: a 500 x 400 dialog on a 1920 x
        // 1080 monitor at x = 1920 goes to (2630, 340), not (710, 340).
        MoveTo(screen.x + (screen.width - width_) / 2, screen.y + (screen.height - height_) / 2);
    }
    void SetPaintsBackground(bool paints) override {
        paintsBackground_ = paints;
        gtk_widget_queue_draw(area_);
    }
    void SetDragAnywhere(bool drag) override { dragAnywhere_ = drag; }
    void SetIcon(const Image& icon) override {
        cairo_surface_t* surface = ToSurface(icon);
        // The pixbuf gets its own copy of the pixels, so the surface can be destroyed before the
        // pixbuf is used.
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, icon.width, icon.height);
        cairo_surface_destroy(surface);
        if (!pixbuf) return;
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
        g_object_unref(pixbuf);
    }
    void Minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
    void Show() override { gtk_widget_show(window_); }
    void Hide() override { gtk_widget_hide(window_); }

    void SetTimer(int id, unsigned periodMs) override {
        // Setting a timer that already runs restarts it with the new period, so an id has at most
        // one source.
        KillTimer(id);
        auto* data = new TimerData{this, id};
        // The last argument deletes the TimerData when the source is removed, whether by KillTimer
        // or by the destructor; neither frees it by hand.
        timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, periodMs, &GtkDialogWindow::OnTimeout, data,
                                         [](gpointer p) { delete static_cast<TimerData*>(p); });
    }
    void KillTimer(int id) override {
        auto it = timers_.find(id);
        // An unknown id is ignored, which lets SetTimer call this without checking.
        if (it == timers_.end()) return;
        g_source_remove(it->second);
        timers_.erase(it);
    }
    std::shared_ptr<Poster> GetPoster() override { return poster_; }

    BoxAnswer MessageBox(const std::u16string& text, const std::u16string& caption, BoxButtons buttons,
                         BoxIcon icon, bool defaultNo) override {
        GtkMessageType type = icon == BoxIcon::Error     ? GTK_MESSAGE_ERROR
                              : icon == BoxIcon::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
        // The text goes in through "%s", so a percent sign in it is shown as written and not taken
        // as a format.
        GtkWidget* box = gtk_message_dialog_new(
            GTK_WINDOW(window_), GTK_DIALOG_MODAL, type,
            buttons == BoxButtons::Ok ? GTK_BUTTONS_OK : GTK_BUTTONS_YES_NO, "%s", Narrow(text).c_str());
        gtk_window_set_title(GTK_WINDOW(box), Narrow(caption).c_str());
        gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
        if (buttons == BoxButtons::YesNo)
            gtk_dialog_set_default_response(GTK_DIALOG(box), defaultNo ? GTK_RESPONSE_NO : GTK_RESPONSE_YES);
        else
            gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        // This runs a nested main loop: timers and posted messages still reach the event object
        // while the box is open.
        gint response = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        if (buttons == BoxButtons::Ok) return BoxAnswer::Ok;
        // Closing the box or pressing Esc counts as No.
        return response == GTK_RESPONSE_YES ? BoxAnswer::Yes : BoxAnswer::No;
    }

    // Gives the average letter width and the cell height of a font, measured in the drawing area's
    // context.
    FontMetrics MeasureFont(const Font& font) override {
        PangoContext* context = gtk_widget_get_pango_context(area_);
        PangoLayout* layout = pango_layout_new(context);
        PangoFontDescription* desc = Describe(font, context);
        pango_layout_set_font_description(layout, desc);
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        pango_layout_set_text(layout, kLetters, -1);
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        PangoFontMetrics* metrics = pango_context_get_metrics(context, desc, nullptr);
        // The sum is in Pango units and is rounded to whole pixels.
        int cell =
            PANGO_PIXELS(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics));
        pango_font_metrics_unref(metrics);
        pango_font_description_free(desc);
        g_object_unref(layout);
        // There are 52 letters in the sample. A sample 400 pixels wide gives 400 / 52 = 7, as the
        // division drops the remainder.
        return FontMetrics{width / 52, cell};
    }

    int RunModal() override {
        if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
        // EndDialog may already have been called, when there was no loop to stop; the result is
        // then returned without waiting. Nothing resets ended_, so a window can be run to its end
        // only once.
        if (!ended_) g_main_loop_run(loop_);
        return result_;
    }
    void EndDialog(int result) override {
        result_ = result;
        ended_ = true;
        // This only asks the loop to stop. RunModal returns after the current callback has
        // finished.
        if (loop_) g_main_loop_quit(loop_);
    }

private:
    struct TimerData {
        GtkDialogWindow* window;
        int id;
    };

    // Returns null for an unknown id. The pointer stays valid when controls are added, since a
    // std::map does not move its elements.
    Control* Find(int id) {
        auto it = controls_.find(id);
        return it == controls_.end() ? nullptr : &it->second;
    }
    void QueueDraw(const Control& control) {
        if (control.widget) {
            // The drawing area beneath is repainted as well, so that the painted background behind
            // the widget is renewed with it.
            gtk_widget_queue_draw(control.widget);
            gtk_widget_queue_draw_area(area_, control.rect.x, control.rect.y, control.rect.width,
                                       control.rect.height);
        } else if (control.visible) {
            gtk_widget_queue_draw_area(area_, control.rect.x, control.rect.y, control.rect.width,
                                       control.rect.height);
        }
    }
    // The drawn button under a point, if any.
    Control* DrawnButtonAt(double x, double y) {
        // The right and bottom edges are excluded: a button at x = 10 with width 20 covers 10 up
        // to but not including 30, so neighbours never both match. Disabled buttons match too;
        // callers test `enabled`. If buttons overlap, the lowest id is found.
        for (auto& [id, control] : controls_) {
            const Rect& r = control.rect;
            if (control.kind == ControlKind::DrawnButton && control.visible && x >= r.x && y >= r.y &&
                x < r.x + r.width && y < r.y + r.height)
                return &control;
        }
        return nullptr;
    }

    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
        auto* window = static_cast<GtkDialogWindow*>(self);
        CairoCanvas background(cr, window->area_);
        // The background goes first, since the controls are painted over it.
        if (window->paintsBackground_) window->events_.OnPaintBackground(background);
        GdkRectangle clip;
        const bool clipped = gdk_cairo_get_clip_rectangle(cr, &clip);
        for (auto& [id, control] : window->controls_) {
            if (control.widget || !control.visible) continue;
            const Rect& r = control.rect;
            // A control outside the repainted area would be clipped away whole.
            const GdkRectangle area{r.x, r.y, r.width, r.height};
            if (clipped && !gdk_rectangle_intersect(&clip, &area, nullptr)) continue;
            // Each control gets its own clip and origin, so its painting cannot spill over its
            // rectangle and starts at (0, 0). The restore undoes both before the next control.
            cairo_save(cr);
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
            cairo_clip(cr);
            cairo_translate(cr, r.x, r.y);
            CairoCanvas canvas(cr, window->area_);
            window->events_.OnPaintControl(id, ControlState{control.enabled, control.pressed, control.hover},
                                           canvas);
            cairo_restore(cr);
        }
        return FALSE;
    }
    static gboolean OnPress(GtkWidget*, GdkEventButton* event, gpointer self) {
        auto* window = static_cast<GtkDialogWindow*>(self);
        // GTK reports a double click as an extra event on top of the ordinary presses; it is
        // ignored so that a press is not handled twice.
        if (event->type != GDK_BUTTON_PRESS || event->button != 1) return FALSE;
        if (Control* control = window->DrawnButtonAt(event->x, event->y)) {
            if (control->enabled) {
                control->pressed = true;
                window->pressedId_ = control->id;
                window->QueueDraw(*control);
            }
            // A press on a disabled button is used up here, so it does not start dragging the
            // window.
            return TRUE;
        }
        // The window manager takes over the move from here, which is why it gets screen
        // coordinates and the event's time.
        if (window->dragAnywhere_)
            gtk_window_begin_move_drag(GTK_WINDOW(window->window_), static_cast<gint>(event->button),
                                       static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                       event->time);
        return TRUE;
    }
    static gboolean OnRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
        auto* window = static_cast<GtkDialogWindow*>(self);
        if (event->button != 1 || window->pressedId_ == 0) return FALSE;
        Control* control = window->Find(window->pressedId_);
        // Cleared before anything else, so that the press is over whichever way this returns.
        window->pressedId_ = 0;
        if (!control) return TRUE;
        const bool wasPressed = control->pressed;
        control->pressed = false;
        window->QueueDraw(*control);
        // A click counts only if the pointer is still over the button that was pressed and it is
        // still enabled. The command comes last: neither the window nor the control is touched
        // after it.
        if (wasPressed && window->DrawnButtonAt(event->x, event->y) == control && control->enabled)
            window->events_.OnCommand(control->id);
        return TRUE;
    }
    static gboolean OnMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
        auto* window = static_cast<GtkDialogWindow*>(self);
        Control* over = window->DrawnButtonAt(event->x, event->y);
        // Press a button and drag off it, and `pressed` goes false while pressedId_ keeps the id;
        // drag back, and it turns true again. Only buttons whose look changes are redrawn.
        for (auto& [id, control] : window->controls_) {
            if (control.kind != ControlKind::DrawnButton) continue;
            const bool hover = &control == over;
            // A held button shows pushed only while the pointer is over it.
            const bool pressed = window->pressedId_ == id && hover;
            if (hover != control.hover || pressed != control.pressed) {
                control.hover = hover;
                control.pressed = pressed;
                window->QueueDraw(control);
            }
        }
        return FALSE;
    }
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
        auto* window = static_cast<GtkDialogWindow*>(self);
        for (auto& [id, control] : window->controls_)
            if (control.kind == ControlKind::DrawnButton && control.hover) {
                // Only the hover state goes. pressedId_ stays, so a held button is still known
                // when the pointer returns or is released.
                control.hover = false;
                window->QueueDraw(control);
            }
        return FALSE;
    }
    static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
        // Other keys are passed on to GTK, which needs them for focus and for the standard
        // buttons.
        if (event->keyval != GDK_KEY_Escape) return FALSE;
        static_cast<GtkDialogWindow*>(self)->events_.OnCommand(
            2);  // IDCANCEL, as the dialog manager sends it
        return TRUE;
    }
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkDialogWindow*>(self)->events_.OnCommand(2);  // the system close command
        // Returning TRUE keeps GTK from destroying the window; closing it is left to the event
        // object's answer to the command.
        return TRUE;
    }
    static gboolean OnTimeout(gpointer data) {
        auto* timer = static_cast<TimerData*>(data);
        // The handler may kill this very timer, so `timer` is not used after the call.
        timer->window->events_.OnTimer(timer->id);
        return G_SOURCE_CONTINUE;
    }

    // Held by reference, so the event object must outlive the window.
    WindowEvents& events_;
    std::shared_ptr<GtkPoster> poster_;
    GtkWidget* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* area_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    std::map<int, Control> controls_;
    // Maps the caller's timer ids to GLib source ids.
    std::map<int, guint> timers_;
    int width_ = 0, height_ = 0;
    bool captioned_ = true;
    bool paintsBackground_ = false;
    bool dragAnywhere_ = false;
    // The id of the drawn button being held down, with 0 for none; a drawn button therefore needs
    // an id other than 0 to be clickable.
    int pressedId_ = 0;
    GMainLoop* loop_ = nullptr;
    // Remembers an EndDialog that came before RunModal.
    bool ended_ = false;
    int result_ = 0;
};

}  // namespace

// The set-up runs once, even with several threads calling. Later calls return the first outcome
// and, if it was a failure, fill in `error` again.
bool Initialize(std::string& error) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        // Window shapes need the X11 backend.
        gdk_set_allowed_backends("x11");
        // The choice of backend must come before this call, which opens the display. Unlike
        // gtk_init, it returns false on failure instead of ending the process.
        ready = gtk_init_check(nullptr, nullptr);
    });
    if (!ready)
        error = "cannot open the X11 display; window mode needs one (DISPLAY is not set or not reachable)";
    return ready;
}

std::unique_ptr<Window> CreateDialogWindow(WindowEvents& events, const std::u16string& title) {
    return std::make_unique<GtkDialogWindow>(events, title);
}

// Blocks until `fn` has run on the thread of the main loop. It must be called from another thread
// while that loop runs: on the loop's own thread it would wait for a callback that cannot start.
void RunOnUiThread(const std::function<void()>& fn) {
    struct Call {
        std::function<void()> fn;
        std::promise<void> done;
    };
    // This lives on the caller's stack and is passed by address; waiting on `done` keeps it in
    // place until the callback has used it.
    Call call{fn, {}};
    std::future<void> done = call.done.get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->fn();
            c->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &call, nullptr);
    done.wait();
}

}  // namespace platform::ui
