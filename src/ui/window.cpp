/*
 * Builds GTK4 windows from parsed skin specs, with one Control per skin node. Each Control wraps a
 * widget and writes its own display-wide CSS provider, scoped by a per-window class. Containers
 * get a custom layout manager that places children by their skin boxes through LayoutChildren. A
 * Window owns the control tree, its timers and a message endpoint. Closing and activation requests
 * pass through posted messages into Deliver, and a process-wide stack of modal loops lets a stop
 * end every loop in turn, innermost first.
 */
#include "ui/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "ui/layout.h"
#include "ui/x11_position.h"

// ---- The layout manager of skin containers -------------------------------------------------------------
// Containers are GtkBox widgets whose layout manager places the children by the skin's rules
// (layout.h) instead of the box's own.

struct _QuenlixSkinLayout {
  // GObject requires the parent instance as the first member.
  GtkLayoutManager parent_instance;
};
G_DECLARE_FINAL_TYPE(QuenlixSkinLayout, quenlix_skin_layout, QUENLIX, SKIN_LAYOUT, GtkLayoutManager)
G_DEFINE_TYPE(QuenlixSkinLayout, quenlix_skin_layout, GTK_TYPE_LAYOUT_MANAGER)

namespace {

// Data key linking each widget to its Control; the Control's destructor clears it, so ControlOf
// gives null once the Control is gone.
constexpr char kControlKey[] = "quenlix-control";

ui::Control* ControlOf(GtkWidget* widget) {
  return static_cast<ui::Control*>(g_object_get_data(G_OBJECT(widget), kControlKey));
}

// Reports the container's fixed skin size as both minimum and natural, and no baseline (-1); a
// widget without a Control measures 0.
void SkinLayoutMeasure(GtkLayoutManager*, GtkWidget* widget, GtkOrientation orientation, int, int* minimum,
                       int* natural, int* minimum_baseline, int* natural_baseline) {
  const ui::Control* c = ControlOf(widget);
  int size = 0;
  if (c) size = orientation == GTK_ORIENTATION_HORIZONTAL ? c->GetFixedWidth() : c->GetFixedHeight();
  *minimum = size;
  *natural = size;
  *minimum_baseline = -1;
  *natural_baseline = -1;
}

// Collects each child's skin box in widget order, taking visibility from GTK, lets LayoutChildren
// compute the rectangles, and allocates the visible children; children with no Control are left
// out of layout entirely.
void SkinLayoutAllocate(GtkLayoutManager*, GtkWidget* widget, int width, int height, int) {
  const ui::Control* self = ControlOf(widget);
  const ui::LayoutKind kind =
      self && self->kind() == ui::ControlKind::kHorizontal ? ui::LayoutKind::kHorizontal : ui::LayoutKind::kVertical;
  std::vector<GtkWidget*> widgets;
  std::vector<ui::ChildBox> boxes;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
    ui::Control* c = ControlOf(child);
    if (!c) continue;
    ui::ChildBox box = c->box();
    box.visible = gtk_widget_get_visible(child);
    widgets.push_back(child);
    boxes.push_back(box);
  }
  const std::vector<ui::Rect> rects = ui::LayoutChildren(kind, width, height, boxes);
  for (size_t i = 0; i < widgets.size(); ++i) {
    if (!boxes[i].visible) continue;
    int min = 0, nat = 0;
    // GTK expects every child to be measured before it is allocated; the height is measured for
    // the width it will receive.
    gtk_widget_measure(widgets[i], GTK_ORIENTATION_HORIZONTAL, -1, &min, &nat, nullptr, nullptr);
    gtk_widget_measure(widgets[i], GTK_ORIENTATION_VERTICAL, rects[i].width, &min, &nat, nullptr, nullptr);
    GtkAllocation a{rects[i].x, rects[i].y, rects[i].width, rects[i].height};
    // The Control records its placed rectangle before GTK allocates the widget.
    ControlOf(widgets[i])->SetPlacedRect(rects[i]);
    gtk_widget_size_allocate(widgets[i], &a, -1);
  }
}

}  // namespace

// Swapping in these two virtual methods is all that makes a box follow skin layout instead of its
// own.
static void quenlix_skin_layout_class_init(QuenlixSkinLayoutClass* klass) {
  GtkLayoutManagerClass* lm = GTK_LAYOUT_MANAGER_CLASS(klass);
  lm->measure = SkinLayoutMeasure;
  lm->allocate = SkinLayoutAllocate;
}

static void quenlix_skin_layout_init(QuenlixSkinLayout*) {}

namespace ui {
namespace {

// How far (pixels, across and down together) a press on the caption moves before the window follows.
constexpr double kCaptionMoveThreshold = 3;

// Windows of this process by handle; Build adds each window's entry and the destructor removes it.
// FromHandle returns null for windows in other processes.
std::map<WindowHandle, Window*>& LocalWindowMap() {
  static std::map<WindowHandle, Window*> map;
  return map;
}

// One counter for both unnamed-control CSS ids and window scope classes, so no two are the same
// within the process.
int g_window_serial = 0;

// 0xAARRGGBB to CSS rgba(); for example 0x80FF0000 gives rgba(255,0,0,0.502).
std::string CssColor(uint32_t argb) {
  return fmt::format("rgba({},{},{},{:.3f})", (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF,
                     ((argb >> 24) & 0xFF) / 255.0);
}

// CSS order: top, right, bottom, left.
std::string CssEdges(const Edges& e) { return fmt::format("{}px {}px {}px {}px", e.top, e.right, e.bottom, e.left); }

// One display-wide reset: skinned windows draw only what their skins say.
void InstallBaseStyle() {
  // Runs once per process; the provider sits at application priority, one below the per-control
  // and per-window providers, which can override it.
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  const char* css =
      "window.quenlix-skin, window.quenlix-skin * { all: unset; }\n"
      "window.quenlix-skin { background-color: #ffffff; color: #000000; font-size: 12px; }\n"
      "window.quenlix-skin label { font-family: \"微软雅黑\", \"WenQuanYi Micro Hei\", sans-serif; }\n"
      "window.quenlix-skin button:focus-visible, window.quenlix-skin checkbutton:focus-visible "
      "{ outline: 1px dashed rgba(0,128,255,0.9); outline-offset: -1px; }\n"
      "window.quenlix-skin checkbutton check { min-width: 16px; min-height: 16px; margin-right: 6px;"
      " border: 1px solid #bfbfbf; border-radius: 2px; background-color: #ffffff; }\n"
      "window.quenlix-skin checkbutton check:checked { background-color: #0080ff; border-color: #0080ff; }\n"
      "window.quenlix-skin progressbar trough { background-color: #e8e8e8; }\n"
      "window.quenlix-skin progressbar progress { background-color: #0080ff; }\n"
      "window.quenlix-skin entry text selection { background-color: rgba(0,128,255,0.3); }\n";
  gtk_css_provider_load_from_data(provider, css, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps the provider from here on; this drops only the local reference.
  g_object_unref(provider);
}

std::string Base64(std::string_view data) {
  // GLib allocates the encoded text; it is copied into a std::string and freed.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

}  // namespace

namespace {

// The modal loops running now, innermost last.
struct ModalLoop {
  // Grows without reuse from 1, so a stale token never matches a newer loop.
  int token;
  const Window* window;  // the window in the loop; null for a folder chooser
  std::function<void(uint32_t)> end;
};
// Innermost loop last; ShowModal and AddModalLoop push, and RemoveModalLoop takes out entries by
// token.
std::vector<ModalLoop>& ModalLoops() {
  static std::vector<ModalLoop> loops;
  return loops;
}
int g_modal_token = 0;

// The returned token is the only way to remove this entry later.
int PushModalLoop(const Window* window, std::function<void(uint32_t)> end) {
  ModalLoops().push_back({++g_modal_token, window, std::move(end)});
  return g_modal_token;
}

std::mutex g_display_lost_mutex;
std::function<void()> g_display_lost;  // guarded by g_display_lost_mutex

// Set once a stop refuses new modal loops, with the result they end with.
std::atomic<bool> g_modal_refused{false};
std::atomic<uint32_t> g_modal_refused_result{0};

// The handler is copied under the lock and called outside it, so it may call SetDisplayLostHandler
// itself without deadlocking on the non-recursive mutex.
void OnDisplayLost() {
  std::function<void()> handler;
  {
    std::lock_guard lock(g_display_lost_mutex);
    handler = g_display_lost;
  }
  // The windows cannot be destroyed any more (that needs the display), and the process ends from
  // here: their sockets and table entries go now, so none is left behind in the object folder.
  ReleaseWindowHandles();
  if (handler) handler();
}

}  // namespace

// The result of gtk_init_check is cached in `state` (-1 untried, 0 failed, 1 ready); a failure is
// not retried, and the display-loss hook is installed only after a success.
bool Initialize() {
  static int state = -1;
  if (state < 0) {
    state = gtk_init_check() ? 1 : 0;
    if (state == 1) detail::InterceptDisplayLoss(&OnDisplayLost);
  }
  return state == 1;
}

void SetDisplayLostHandler(std::function<void()> handler) {
  std::lock_guard lock(g_display_lost_mutex);
  g_display_lost = std::move(handler);
}

// Used for loops that have no Window (window left null), so `keep` never spares them; the result
// is ignored.
int AddModalLoop(std::function<void()> end) {
  return PushModalLoop(nullptr, [end = std::move(end)](uint32_t) { end(); });
}

// Does nothing when the token is no longer listed.
void RemoveModalLoop(int token) {
  auto& loops = ModalLoops();
  std::erase_if(loops, [token](const ModalLoop& l) { return l.token == token; });
}

// `keep` spares the loop of that one window; an entry already removed by an earlier end in this
// pass is skipped, so each remaining loop's end runs at most once.
void EndModalLoops(uint32_t result, const Window* keep) {
  // Each end may run code that opens or ends other loops: work on a copy, innermost first.
  const std::vector<ModalLoop> loops = ModalLoops();
  for (auto it = loops.rbegin(); it != loops.rend(); ++it) {
    const int token = it->token;
    const auto& now = ModalLoops();
    if (it->window != nullptr && it->window == keep) continue;
    if (std::none_of(now.begin(), now.end(), [token](const ModalLoop& l) { return l.token == token; })) continue;
    it->end(result);
  }
}

void RequestEndModalLoops(uint32_t result) {
  // Ends the loops later on the main loop at high priority instead of inside the caller; the
  // result travels inside the user-data pointer.
  g_idle_add_full(G_PRIORITY_HIGH, +[](gpointer data) -> gboolean {
    EndModalLoops(static_cast<uint32_t>(GPOINTER_TO_UINT(data)), nullptr);
    return G_SOURCE_REMOVE;
  }, GUINT_TO_POINTER(result), nullptr);
}

void RefuseModalLoops(uint32_t result) {
  // The result is stored before the flag, so ShowModal, which reads the flag first, finds the
  // result already set.
  g_modal_refused_result.store(result);
  g_modal_refused.store(true);
}

bool ModalLoopsRefused() { return g_modal_refused.load(); }

// Clears only the flag; the stored result stays until the next refusal.
void AllowModalLoopsForTesting() { g_modal_refused.store(false); }

void PumpPending() {
  // Dispatches whatever is ready without blocking and returns once nothing is pending.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

Window* FromHandle(WindowHandle handle) {
  auto it = LocalWindowMap().find(handle);
  return it == LocalWindowMap().end() ? nullptr : it->second;
}

// A window of this process is raised directly; otherwise the activate message is posted, and the
// receiving window's Deliver turns it into BringToFront.
bool BringWindowToFront(WindowHandle handle) {
  if (Window* w = FromHandle(handle)) {
    w->BringToFront();
    return true;
  }
  return PostMessage(handle, kMsgActivate);
}

// ---- Control ---------------------------------------------------------------------------------------------

Control::Control(Window* window, Control* parent, const ControlSpec& spec, int index)
    : window_(window), parent_(parent), kind_(spec.kind) {
  name_ = spec.Get("name");
  // Unnamed controls get a serial-based id so every control can still be addressed by its own CSS
  // rule.
  css_id_ = name_.empty() ? fmt::format("quenlix-control-{}", index) : name_;
  BuildWidget(spec);
}

// Children are destroyed first; then the widget loses its Control link and every handler bound to
// this, and the reference taken in BuildWidget is dropped.
Control::~Control() {
  children_.clear();
  if (css_) {
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css_));
    g_object_unref(css_);
  }
  if (widget_) {
    g_object_set_data(G_OBJECT(widget_), kControlKey, nullptr);
    g_signal_handlers_disconnect_by_data(widget_, this);
    g_object_unref(widget_);
  }
}

void Control::BuildWidget(const ControlSpec& spec) {
  // Reads every skin attribute first; visible and enabled default to true, max to 100 and font to
  // -1, which Window::Font treats as none.
  box_.fixed_width = ParseInt(spec.Get("width"));
  box_.fixed_height = ParseInt(spec.Get("height"));
  box_.padding = ParseEdges(spec.Get("padding"));
  box_.floating = ParseBool(spec.Get("float"));
  box_.position = ParseEdges(spec.Get("pos"));
  visible_ = ParseBool(spec.Get("visible"), true);
  enabled_ = ParseBool(spec.Get("enabled"), true);
  text_ = spec.Get("text");
  // Colours default to 0, which ApplyStyle takes as unset because it writes a colour only when
  // non-zero.
  text_color_ = ParseColor(spec.Get("textcolor")).value_or(0);
  disabled_text_color_ = ParseColor(spec.Get("disabledtextcolor")).value_or(0);
  text_padding_ = ParseEdges(spec.Get("textpadding"));
  font_ = ParseInt(spec.Get("font"), -1);
  align_ = spec.Get("align");
  valign_ = spec.Get("valign");
  wordwrap_ = ParseBool(spec.Get("wordwrap"));
  bk_color_ = ParseColor(spec.Get("bkcolor")).value_or(0);
  fore_color_ = ParseColor(spec.Get("forecolor")).value_or(0);
  // Only the left value of the parsed edges is kept, as the progress bar's corner radius.
  rounded_ = ParseEdges(spec.Get("rounded")).left;
  // Image slots by index: 0 background, 1 normal, 2 hot, 3 pushed, 4 disabled, 5 selected, 6 fore;
  // ApplyStyle and the setters rely on these.
  images_[0] = spec.Get("bkimage");
  images_[1] = spec.Get("normalimage");
  images_[2] = spec.Get("hotimage");
  images_[3] = spec.Get("pushedimage");
  images_[4] = spec.Get("disabledimage");
  images_[5] = spec.Get("selectedimage");
  images_[6] = spec.Get("foreimage");
  selected_ = ParseBool(spec.Get("selected"));
  min_ = ParseInt(spec.Get("min"), 0);
  max_ = ParseInt(spec.Get("max"), 100);
  value_ = ParseInt(spec.Get("value"), 0);

  // "center" gives 0.5 and "right" 1.0, anything else left; vertically the default is centred.
  const float xalign = align_ == "center" ? 0.5f : align_ == "right" ? 1.0f : 0.0f;
  const float yalign = valign_ == "top" ? 0.0f : valign_ == "bottom" ? 1.0f : 0.5f;
  switch (kind_) {
    case ControlKind::kVertical:
    case ControlKind::kHorizontal:
    case ControlKind::kControl:
      widget_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      // The box's own layout manager is replaced by the skin layout, and overflow is hidden so
      // children drawn past the container's box are clipped.
      gtk_widget_set_layout_manager(widget_, GTK_LAYOUT_MANAGER(g_object_new(quenlix_skin_layout_get_type(), nullptr)));
      gtk_widget_set_overflow(widget_, GTK_OVERFLOW_HIDDEN);
      break;
    case ControlKind::kLabel:
      widget_ = gtk_label_new(text_.c_str());
      label_ = widget_;
      break;
    case ControlKind::kButton:
      widget_ = gtk_button_new();
      label_ = gtk_label_new(text_.c_str());
      gtk_button_set_child(GTK_BUTTON(widget_), label_);
      // Clicking does not take the keyboard focus; Tab and BringToFront still can.
      gtk_widget_set_focus_on_click(widget_, FALSE);
      // Swapped connection: the Control arrives as the first argument; the destructor disconnects
      // it by this same data pointer.
      g_signal_connect_swapped(widget_, "clicked", G_CALLBACK(+[](Control* c) { c->OnGtkClicked(); }), this);
      break;
    case ControlKind::kOption:
      widget_ = gtk_check_button_new();
      if (!text_.empty()) {
        label_ = gtk_label_new(text_.c_str());
        gtk_check_button_set_child(GTK_CHECK_BUTTON(widget_), label_);
      }
      // The initial state is set before "toggled" is connected, so building the control sends no
      // notification.
      gtk_check_button_set_active(GTK_CHECK_BUTTON(widget_), selected_);
      gtk_widget_set_focus_on_click(widget_, FALSE);
      g_signal_connect_swapped(widget_, "toggled", G_CALLBACK(+[](Control* c) { c->OnGtkToggled(); }), this);
      break;
    case ControlKind::kProgress:
      widget_ = gtk_progress_bar_new();
      gtk_widget_set_valign(widget_, GTK_ALIGN_FILL);
      break;
    case ControlKind::kEdit:
      widget_ = gtk_entry_new();
      gtk_editable_set_text(GTK_EDITABLE(widget_), text_.c_str());
      gtk_editable_set_editable(GTK_EDITABLE(widget_), !ParseBool(spec.Get("readonly")));
      break;
  }
  // Sinks the floating reference, so the Control owns the widget independently of its parent box
  // until its destructor.
  g_object_ref_sink(widget_);
  g_object_set_data(G_OBJECT(widget_), kControlKey, this);
  gtk_widget_set_name(widget_, css_id_.c_str());
  if (label_) {
    // Buttons with no align attribute centre their text; everything else uses the parsed
    // alignment.
    gtk_label_set_xalign(GTK_LABEL(label_), kind_ == ControlKind::kButton && align_.empty() ? 0.5f : xalign);
    gtk_label_set_yalign(GTK_LABEL(label_), yalign);
    if (wordwrap_) {
      gtk_label_set_wrap(GTK_LABEL(label_), TRUE);
      gtk_label_set_wrap_mode(GTK_LABEL(label_), PANGO_WRAP_WORD_CHAR);
    } else if (kind_ != ControlKind::kLabel) {
      gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
    }
    // A plain label's text may run on past its box into the empty room beside it (the skins' boxes
    // are measured for another font); its container clips it.
  }
  if (kind_ == ControlKind::kEdit) gtk_editable_set_alignment(GTK_EDITABLE(widget_), xalign);
  gtk_widget_set_visible(widget_, visible_);
  gtk_widget_set_sensitive(widget_, enabled_);
  // Depends on min_ and max_ having been read above.
  if (kind_ == ControlKind::kProgress) SetValue(value_);

  const bool container =
      kind_ == ControlKind::kVertical || kind_ == ControlKind::kHorizontal || kind_ == ControlKind::kControl;
  if (container) {
    for (const ControlSpec& child : spec.children) {
      // Children are built recursively through the Control constructor and appended in skin order,
      // the order SkinLayoutAllocate walks.
      auto c = std::make_unique<Control>(window_, this, child, ++g_window_serial);
      gtk_box_append(GTK_BOX(widget_), c->widget());
      children_.push_back(std::move(c));
    }
  }
}

// Rebuilds this control's whole stylesheet each time. The selector pairs the window's scope class
// with the control's CSS id, because providers apply display-wide. One provider per control is
// created on first use at one level above the base style, then reloaded on every later call.
void Control::ApplyStyle() {
  const std::string scope = "window." + window_->scope_class() + " #" + css_id_;
  std::string css = scope + " {";
  if (text_color_) css += " color: " + CssColor(text_color_) + ";";
  if (const FontSpec* f = window_->Font(font_)) {
    css += fmt::format(" font-family: \"{}\", \"WenQuanYi Micro Hei\", sans-serif; font-size: {}px;", f->family, f->size);
    if (f->bold) css += " font-weight: bold;";
  }
  // Progress bars keep their text padding out of CSS.
  if (kind_ != ControlKind::kProgress && text_padding_ != Edges{}) css += " padding: " + CssEdges(text_padding_) + ";";
  if (bk_color_) css += " background-color: " + CssColor(bk_color_) + ";";
  auto image = [&](const std::string& name) {
    const std::string url = window_->ImageUrl(name);
    return url.empty() ? std::string()
                       : " background-image: " + url + "; background-size: 100% 100%; background-repeat: no-repeat;";
  };
  const bool button = kind_ == ControlKind::kButton;
  // A button without a background image uses its normal image as the base look.
  css += image(images_[0].empty() && button ? images_[1] : images_[0]);
  css += " }\n";
  if (label_ && label_ != widget_) {
    // Labels inside buttons and options take the control's font.
    css += scope + " label { font: inherit; color: inherit; }\n";
  }
  if (button) {
    if (!images_[2].empty()) css += scope + ":hover {" + image(images_[2]) + " }\n";
    if (!images_[3].empty()) css += scope + ":active {" + image(images_[3]) + " }\n";
    // The disabled rule is written even when it is empty.
    css += scope + ":disabled {" + image(images_[4]);
    if (disabled_text_color_) css += " color: " + CssColor(disabled_text_color_) + ";";
    css += " }\n";
  }
  // A normal or selected image replaces the drawn check box entirely; the border, corners and
  // built-in icon are cleared.
  if (kind_ == ControlKind::kOption && (!images_[1].empty() || !images_[5].empty())) {
    css += scope + " check { border: none; border-radius: 0; background-color: transparent; -gtk-icon-source: none;" +
           image(images_[1]) + " }\n";
    css += scope + " check:checked { background-color: transparent;" + image(images_[5]) + " }\n";
  }
  if (kind_ == ControlKind::kProgress) {
    const int radius = rounded_;
    // The trough and the bar take the skin height, or 6 px without one.
    const int h = box_.fixed_height > 0 ? box_.fixed_height : 6;
    css += scope + " trough { min-height: " + std::to_string(h) + "px; border-radius: " + std::to_string(radius) + "px;";
    if (bk_color_) css += " background-color: " + CssColor(bk_color_) + ";";
    css += image(images_[0]) + " }\n";
    css += scope + " progress { min-height: " + std::to_string(h) + "px; border-radius: " + std::to_string(radius) + "px;";
    if (fore_color_) css += " background-color: " + CssColor(fore_color_) + ";";
    css += image(images_[6]) + " }\n";
    // Comes after the control's first rule with the same selector, so it wins and the colour and
    // image show only on the trough and bar.
    css += scope + " { background-image: none; background-color: transparent; }\n";
  }
  if (!css_) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css_),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  }
  gtk_css_provider_load_from_data(css_, css.c_str(), -1);
}

// Checks only the skin visible flags up the parent chain, not whether the top-level window is
// shown.
bool Control::IsShown() const {
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

void Control::SetVisible(bool visible) {
  visible_ = visible;
  gtk_widget_set_visible(widget_, visible);
}

void Control::SetEnabled(bool enabled) {
  enabled_ = enabled;
  gtk_widget_set_sensitive(widget_, enabled);
}

// An option built without text gets its label the first time it is given non-empty text; otherwise
// only existing widgets are updated.
void Control::SetText(std::string_view text) {
  text_.assign(text);
  if (kind_ == ControlKind::kEdit) {
    gtk_editable_set_text(GTK_EDITABLE(widget_), text_.c_str());
  } else if (label_) {
    gtk_label_set_text(GTK_LABEL(label_), text_.c_str());
  } else if (kind_ == ControlKind::kOption && !text_.empty()) {
    label_ = gtk_label_new(text_.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(label_), PANGO_ELLIPSIZE_END);
    gtk_check_button_set_child(GTK_CHECK_BUTTON(widget_), label_);
  }
}

void Control::SetTextColor(uint32_t argb) {
  text_color_ = argb;
  ApplyStyle();
}

void Control::SetDisabledTextColor(uint32_t argb) {
  disabled_text_color_ = argb;
  ApplyStyle();
}

void Control::SetTextPadding(Edges padding) {
  text_padding_ = padding;
  ApplyStyle();
}

// Box changes only queue a resize; the skin layout reads box_ again on the next allocation.
void Control::SetPadding(Edges padding) {
  box_.padding = padding;
  window_->Relayout();
}

void Control::SetFixedWidth(int width) {
  box_.fixed_width = width;
  window_->Relayout();
}

void Control::SetFixedHeight(int height) {
  box_.fixed_height = height;
  window_->Relayout();
}

void Control::SetBkImage(std::string_view image) {
  images_[0].assign(image);
  ApplyStyle();
}
void Control::SetNormalImage(std::string_view image) {
  images_[1].assign(image);
  ApplyStyle();
}
void Control::SetHotImage(std::string_view image) {
  images_[2].assign(image);
  ApplyStyle();
}
void Control::SetPushedImage(std::string_view image) {
  images_[3].assign(image);
  ApplyStyle();
}
void Control::SetDisabledImage(std::string_view image) {
  images_[4].assign(image);
  ApplyStyle();
}
void Control::SetSelectedImage(std::string_view image) {
  images_[5].assign(image);
  ApplyStyle();
}

// syncing_ tells OnGtkToggled to ignore the toggle this call causes.
void Control::SyncCheck() {
  if (kind_ != ControlKind::kOption) return;
  syncing_ = true;
  gtk_check_button_set_active(GTK_CHECK_BUTTON(widget_), selected_);
  syncing_ = false;
}

void Control::Selected(bool selected, bool notify) {
  if (kind_ != ControlKind::kOption) return;
  // Even an unchanged value is pushed to GTK, which may already have flipped its check.
  if (selected_ == selected) {
    SyncCheck();
    return;
  }
  selected_ = selected;
  SyncCheck();
  if (notify) window_->SendNotify(this, "selectchanged");
}

void Control::SetValue(int value) {
  value_ = value;
  if (kind_ != ControlKind::kProgress) return;
  // Example: min 0, max 200, value 50 gives 0.25; with max not above min the span becomes 1, and
  // the fraction is clamped to 0..1.
  const double span = max_ > min_ ? max_ - min_ : 1;
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(widget_), std::clamp((value - min_) / span, 0.0, 1.0));
}

void Control::OnGtkClicked() { window_->SendNotify(this, "click"); }

void Control::OnGtkToggled() {
  if (syncing_) return;
  // GTK has flipped its check already; the window hears "click" with the old state, then the flip.
  std::weak_ptr<bool> alive = window_->alive_token();
  window_->SendNotify(this, "click");
  auto a = alive.lock();
  if (!a || !*a) return;  // the click destroyed the window
  // Brings selected_ in line with GTK's flip and sends "selectchanged".
  Selected(!selected_, true);
}

// ---- Window ----------------------------------------------------------------------------------------------

Window::Window() : alive_(std::make_shared<bool>(true)) {}

// The alive flag goes false first, so timer callbacks, modal ends and a ShowModal still running
// see the window as gone. Quitting a running modal loop lets ShowModal return, which then returns
// 0 without touching members.
Window::~Window() {
  *alive_ = false;
  // Timers are cancelled before anything they could notify is freed.
  for (auto& [key, id] : timers_) clock_->Cancel(id);
  timers_.clear();
  if (modal_loop_ && g_main_loop_is_running(modal_loop_)) g_main_loop_quit(modal_loop_);
  handle_.store(0);
  if (endpoint_) LocalWindowMap().erase(endpoint_->handle());
  endpoint_.reset();
  root_.reset();
  if (window_css_) {
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(window_css_));
    g_object_unref(window_css_);
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_window_destroy(window_);
    // The last reference goes once the main loop is idle: a frame of the window's surface that was
    // already under way when it was destroyed may still reach the window object.
    g_idle_add_full(G_PRIORITY_LOW, +[](gpointer w) -> gboolean {
      g_object_unref(w);
      return G_SOURCE_REMOVE;
    }, window_, nullptr);
  }
}

// Fails when the skin resource cannot be read.
bool Window::Create(const Options& options, std::string_view skin_file) {
  auto xml = Resources::Read(skin_file);
  if (!xml) return false;
  return CreateFromText(options, *xml);
}

bool Window::CreateFromText(const Options& options, std::string_view skin_xml) {
  // A window is built at most once, and never without a display.
  if (window_ || !Initialize()) return false;
  auto spec = ParseSkin(skin_xml);
  if (!spec) return false;
  return Build(options, std::move(*spec));
}

// Depth-first, parents before children; FindControl returns the first name match in this order.
void Window::Register(Control* c) {
  all_.push_back(c);
  for (auto& child : c->children_) Register(child.get());
}

// The clock is fixed here, so a later SetDefaultTimerClock does not affect this window.
bool Window::Build(const Options& options, WindowSpec spec) {
  spec_ = std::move(spec);
  clock_ = options.clock ? options.clock : DefaultTimerClock();
  title_ = options.title;
  owner_ = options.owner;
  left_ = options.left;
  top_ = options.top;
  width_ = spec_.width;
  height_ = spec_.height;
  scope_ = fmt::format("quenlix-window-{}", ++g_window_serial);
  InstallBaseStyle();

  window_ = GTK_WINDOW(gtk_window_new());
  g_object_ref_sink(window_);  // ours until the destructor, besides the toplevel list's reference
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_title(window_, title_.c_str());
  gtk_widget_add_css_class(GTK_WIDGET(window_), "quenlix-skin");
  gtk_widget_add_css_class(GTK_WIDGET(window_), scope_.c_str());
  gtk_window_set_default_size(window_, width_, height_);

  // The root takes the window's skin size as its fixed box.
  root_ = std::make_unique<Control>(this, nullptr, spec_.root, ++g_window_serial);
  root_->box_.fixed_width = width_;
  root_->box_.fixed_height = height_;
  gtk_window_set_child(window_, root_->widget());
  Register(root_.get());
  // Styles are applied only once the whole tree exists.
  for (Control* c : all_) c->ApplyStyle();

  std::string css = "window." + scope_ + " {";
  if (!spec_.bkimage.empty()) {
    const std::string url = ImageUrl(spec_.bkimage);
    if (!url.empty()) css += " background-image: " + url + "; background-size: 100% 100%;";
  }
  if (spec_.corner_radius > 0) css += fmt::format(" border-radius: {}px;", spec_.corner_radius);
  // A shadow is drawn only as a 1 px border in the shadow colour.
  if (spec_.shadow_size > 0) css += fmt::format(" border: 1px solid {};", CssColor(spec_.shadow_color));
  css += " }\n";
  window_css_ = gtk_css_provider_new();
  gtk_css_provider_load_from_data(window_css_, css.c_str(), -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(window_css_),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);

  // TRUE keeps GTK from destroying the window; Close decides, and OnClose may refuse.
  g_signal_connect_swapped(window_, "close-request", G_CALLBACK(+[](Window* w) -> gboolean {
                             w->Close(0);
                             return TRUE;
                           }),
                           this);
  // The caption area moves the window: a press on its empty area (not on a button, option or edit)
  // that then moves by a few pixels starts the move. A press alone, and any press on a control, stays
  // a click, so that the caption's buttons work also on a display without a window manager, where the
  // toolkit moves the window itself and keeps the pointer until the button is released.
  if (spec_.caption_height > 0) {
    GtkGesture* drag = gtk_gesture_drag_new();
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drag), GTK_PHASE_BUBBLE);
    g_signal_connect(drag, "drag-begin", G_CALLBACK(+[](GtkGestureDrag* g, double x, double y, Window* w) {
                       // Presses below the caption height or on a button, option or edit are
                       // denied, so the gesture lets them go to the control.
                       w->caption_press_ = y < w->spec_.caption_height && !w->IsControlAt(x, y);
                       if (!w->caption_press_) gtk_gesture_set_state(GTK_GESTURE(g), GTK_EVENT_SEQUENCE_DENIED);
                     }),
                     this);
    g_signal_connect(drag, "drag-update", G_CALLBACK(+[](GtkGestureDrag* g, double dx, double dy, Window* w) {
                       // Sum of both axes: dx 2 and dy 1 make 3 and start a move, and
                       // caption_press_ is cleared so it starts only once.
                       if (!w->caption_press_ || std::abs(dx) + std::abs(dy) < kCaptionMoveThreshold) return;
                       w->caption_press_ = false;
                       double x = 0;
                       double y = 0;
                       gtk_gesture_drag_get_start_point(g, &x, &y);
                       GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(w->window_));
                       GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(g));
                       const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(g));
                       if (!surface || !GDK_IS_TOPLEVEL(surface) || !event) return;
                       gtk_gesture_set_state(GTK_GESTURE(g), GTK_EVENT_SEQUENCE_CLAIMED);
                       // The move starts from the original press point and is then left to the
                       // windowing system; resetting the gesture ends it here.
                       gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), gdk_event_get_device(event), button, x, y,
                                               gdk_event_get_time(event));
                       gtk_event_controller_reset(GTK_EVENT_CONTROLLER(g));
                     }),
                     this);
    g_signal_connect(drag, "drag-end", G_CALLBACK(+[](GtkGestureDrag*, double, double, Window* w) {
                       w->caption_press_ = false;
                     }),
                     this);
    gtk_widget_add_controller(GTK_WIDGET(window_), GTK_EVENT_CONTROLLER(drag));
  }
  // Only a window of this process can become the owner.
  if (Window* owner = FromHandle(owner_)) gtk_window_set_transient_for(window_, owner->gtk_window());

  // Messages posted to this handle, from this process or another, arrive in Deliver.
  endpoint_ = std::make_unique<detail::WindowEndpoint>(options.class_name, title_, [this](Message&& m) {
    Deliver(std::move(m));
  });
  LocalWindowMap()[endpoint_->handle()] = this;
  handle_.store(endpoint_->handle());
  InitWindow();
  // The root sends "windowinit" once the handle is registered and InitWindow has run.
  SendNotify(root_.get(), "windowinit");
  return true;
}

bool Window::IsControlAt(double x, double y) const {
  if (!window_) return false;
  // Insensitive widgets are picked too, so a press on a disabled button still counts as on a
  // control; the walk goes up to the nearest button, option or edit.
  for (GtkWidget* w = gtk_widget_pick(GTK_WIDGET(window_), x, y, GTK_PICK_INSENSITIVE); w; w = gtk_widget_get_parent(w)) {
    const Control* c = ControlOf(w);
    if (!c) continue;
    const ControlKind kind = c->kind();
    if (kind == ControlKind::kButton || kind == ControlKind::kOption || kind == ControlKind::kEdit) return true;
  }
  return false;
}

Control* Window::FindControl(std::string_view name) const {
  // An empty name matches nothing, including unnamed controls.
  if (name.empty()) return nullptr;
  for (Control* c : all_) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

const FontSpec* Window::Font(int id) const {
  if (id < 0) return nullptr;
  for (const FontSpec& f : spec_.fonts) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// Each image name is read and encoded once per window; a failed read is cached as an empty URL, so
// it is not retried.
std::string Window::ImageUrl(std::string_view image) {
  if (image.empty()) return {};
  auto it = image_urls_.find(std::string(image));
  if (it != image_urls_.end()) return it->second;
  std::string url;
  if (auto data = Resources::Read(image)) {
    std::string type = "image/png";
    // Data whose first byte is 0xFF is labelled JPEG; anything else is labelled PNG.
    if (data->size() > 3 && static_cast<unsigned char>((*data)[0]) == 0xFF) type = "image/jpeg";
    url = "url(\"data:" + type + ";base64," + Base64(*data) + "\")";
  }
  image_urls_[std::string(image)] = url;
  return url;
}

void Window::Relayout() {
  if (root_) gtk_widget_queue_resize(root_->widget());
}

void Window::Show(bool show) {
  if (!window_ || closed_) return;
  if (show) {
    gtk_window_present(window_);
    // The position is set only on the first show; both left_ and top_ are needed, otherwise the
    // window is centred.
    if (!placed_) {
      placed_ = true;
      if (left_ && top_) {
        detail::MoveToplevel(window_, *left_, *top_);
      } else {
        CenterWindow();
      }
    }
  } else {
    gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
  }
  // The endpoint's visibility follows every show and hide.
  if (endpoint_) endpoint_->SetVisible(show);
}

void Window::CenterWindow() {
  if (!window_) return;
  std::optional<Rect> area;
  // Centred on the owner, else on the work area. Example: an area at x 0 and 1920 wide with a 400
  // px window gives x 760.
  if (Window* owner = FromHandle(owner_)) area = owner->GetWindowRect();
  if (!area) area = detail::WorkArea(window_);
  if (!area) return;
  detail::MoveToplevel(window_, area->x + (area->width - width_) / 2, area->y + (area->height - height_) / 2);
}

std::optional<Rect> Window::GetWindowRect() const { return detail::ToplevelRect(window_); }

bool Window::IsVisible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

void Window::Minimize() {
  if (window_) gtk_window_minimize(window_);
}

void Window::BringToFront() {
  if (!window_ || closed_) return;
  // A hidden window is shown first, which may also place it.
  if (!IsVisible()) Show(true);
  gtk_window_present(window_);
  // The keyboard reaches the window's first control when nothing in it has the focus yet.
  if (!gtk_root_get_focus(GTK_ROOT(window_))) gtk_widget_child_focus(GTK_WIDGET(window_), GTK_DIR_TAB_FORWARD);
}

void Window::SetTitle(std::string_view title) {
  title_.assign(title);
  if (window_) gtk_window_set_title(window_, title_.c_str());
  if (endpoint_) endpoint_->SetTitle(title_);
}

void Window::SetIcon(std::string_view icon_name) {
  if (window_) gtk_window_set_icon_name(window_, std::string(icon_name).c_str());
}

// Size is stored even before the window is built; only a built tree is resized.
void Window::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  if (!root_) return;
  root_->box_.fixed_width = width;
  root_->box_.fixed_height = height;
  gtk_window_set_default_size(window_, width, height);
  Relayout();
}

uint32_t Window::ShowModal() {
  // Called again after close, this returns the stored result without showing anything.
  if (!window_ || closed_) return modal_result_;
  // After RefuseModalLoops no new loop runs, and the refusal's result is returned at once.
  if (g_modal_refused.load()) return g_modal_refused_result.load();
  Window* owner = FromHandle(owner_);
  if (owner && owner->root()) gtk_widget_set_sensitive(owner->root()->widget(), FALSE);
  gtk_window_set_modal(window_, TRUE);
  Show(true);
  modal_loop_ = g_main_loop_new(nullptr, FALSE);
  // The strong copy keeps the alive flag readable after the destructor runs inside the loop.
  std::shared_ptr<bool> alive = alive_;
  std::weak_ptr<bool> weak = alive_;
  // Ending this loop from outside goes through Close, unless the window has already been
  // destroyed.
  const int token = PushModalLoop(this, [this, weak](uint32_t result) {
    if (auto a = weak.lock(); a && *a) Close(result);
  });
  g_main_loop_run(modal_loop_);
  RemoveModalLoop(token);
  g_main_loop_unref(modal_loop_);
  // The window was destroyed during the loop: 0 is returned and no member is touched.
  if (!*alive) return 0;
  modal_loop_ = nullptr;
  // The owner is looked up again, since it may have closed while the loop ran.
  if ((owner = FromHandle(owner_)) && owner->root()) {
    gtk_widget_set_sensitive(owner->root()->widget(), TRUE);
    owner->BringToFront();
  }
  return modal_result_;
}

void Window::Close(uint32_t result) {
  // Closing goes through the message queue so it happens from dispatch; without an endpoint, or if
  // posting fails, it happens now.
  if (!endpoint_ || !PostMessage(endpoint_->handle(), kMsgClose, result)) DoClose(result);
}

void Window::DoClose(uint32_t result) {
  // Runs at most once; OnClose may refuse, and the alive check covers OnClose having destroyed the
  // window.
  if (closed_ || !window_) return;
  std::shared_ptr<bool> alive = alive_;
  if (!OnClose(result) || !*alive) return;
  closed_ = true;
  modal_result_ = result;
  for (auto& [key, id] : timers_) clock_->Cancel(id);
  timers_.clear();
  gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
  if (endpoint_) endpoint_->SetVisible(false);
  // Quitting the loop is what lets ShowModal return modal_result_.
  if (modal_loop_ && g_main_loop_is_running(modal_loop_)) g_main_loop_quit(modal_loop_);
}

void Window::Deliver(Message&& message) {
  switch (message.id) {
    case kMsgClose:
      // The result travels in wparam.
      DoClose(static_cast<uint32_t>(message.wparam));
      return;
    case kMsgActivate:
      BringToFront();
      return;
    default:
      HandleMessage(message);
  }
}

// Each (control, id) pair holds at most one timer, and setting it again replaces the old one. The
// callback checks the alive flag, so a late tick after destruction sends nothing.
bool Window::SetTimer(Control* control, int id, uint32_t period_ms) {
  if (!control || closed_) return false;
  KillTimer(control, id);
  std::weak_ptr<bool> alive = alive_;
  timers_[TimerKey{control, id}] =
      clock_->Start(std::chrono::milliseconds(period_ms), [this, control, id, alive] {
        auto a = alive.lock();
        if (a && *a) SendNotify(control, "timer", static_cast<uint64_t>(id));
      });
  return true;
}

// Returns false when no such timer is running.
bool Window::KillTimer(Control* control, int id) {
  auto it = timers_.find(TimerKey{control, id});
  if (it == timers_.end()) return false;
  clock_->Cancel(it->second);
  timers_.erase(it);
  return true;
}

Control* Window::FocusedControl() const {
  if (!window_) return nullptr;
  // Walks up from the focused widget, such as an edit's inner text widget, to the nearest widget
  // with a Control.
  for (GtkWidget* w = gtk_root_get_focus(GTK_ROOT(window_)); w; w = gtk_widget_get_parent(w)) {
    if (Control* c = ControlOf(w)) return c;
  }
  return nullptr;
}

void Window::SendNotify(Control* sender, std::string_view type, uint64_t wparam, int64_t lparam) {
  Notification n{std::string(type), sender, wparam, lparam};
  Notify(n);
}

}  // namespace ui
