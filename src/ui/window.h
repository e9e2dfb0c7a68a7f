// Skinned windows over GTK 4: a window built from a skin, its controls found by name, the
// notifications of its controls, timers, a modal loop, and its handle for posted messages.
//
// Everything here runs on the UI thread (the thread that called `Initialize`), except `PostMessage`
// (window_handle.h), which any thread may call.
//
// Notifications reach `Window::Notify` in the order the installer's windows rely on:
//   "click"         a button or option was clicked (by pointer, keyboard or the test driver); for an
//                   option it comes before the option flips, so `IsSelected` still tells the old state
//   "selectchanged" an option's selection changed (after "click", or from `Selected(.., true)`)
//   "timer"         a timer of `SetTimer` fired; wparam is the timer id, the sender the control
//   "windowinit"    once, after `InitWindow`
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/skin.h"
#include "ui/timer_clock.h"
#include "ui/window_handle.h"

namespace ui {

// Opens the display; false without one (no DISPLAY, or it cannot be reached). Idempotent.
bool Initialize();
// Runs the main loop for one pass of pending work (tests).
void PumpPending();

class Window;

// Ends every modal loop of this process but that of `keep`, innermost first: dialogs in
// `Window::ShowModal` are closed with `result` (through their `OnClose`), folder choosers are
// cancelled. UI thread. A stop of the run uses it, so that no open box holds the run until the user
// answers it.
void EndModalLoops(uint32_t result, const Window* keep = nullptr);
// The same from any thread: the UI thread does it as soon as its main loop runs.
void RequestEndModalLoops(uint32_t result);
// From now on no new modal loop runs: `Window::ShowModal` returns `result` at once without showing
// its window, and a folder chooser gives no folder. The loops running now go on (`EndModalLoops` ends
// them). Any thread. The stop of the run uses it: once a stop has been asked, no box waits for the user.
void RefuseModalLoops(uint32_t result);
bool ModalLoopsRefused();
// Lets modal loops run again (tests that run several windows, each stopped, in one process).
void AllowModalLoopsForTesting();
// Registers the end of a modal loop that is not a `Window` (the folder chooser); returns its token.
int AddModalLoop(std::function<void()> end);
void RemoveModalLoop(int token);

// What to do when the connection to the display is lost (the X server ended). The handler runs on the
// UI thread, inside the toolkit, which cannot go on: it must not touch any window, and it must end the
// process itself (when it returns, the process ends with exit code 1, as the toolkit would end it). An
// empty handler restores the toolkit's own behaviour. Takes effect once `Initialize` has succeeded.
// Before the handler runs, the windows' handles are released (`ReleaseWindowHandles`): their sockets
// leave the object folder, and posts to them fail from then on.
void SetDisplayLostHandler(std::function<void()> handler);

class Control {
 public:
  Control(Window* window, Control* parent, const ControlSpec& spec, int index);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& name() const { return name_; }
  ControlKind kind() const { return kind_; }
  Control* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Control>>& children() const { return children_; }
  Window* window() const { return window_; }
  GtkWidget* widget() const { return widget_; }

  void SetVisible(bool visible);
  bool IsVisible() const { return visible_; }
  // Visible, and every container above it too.
  bool IsShown() const;
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return enabled_; }

  void SetText(std::string_view text);
  const std::string& GetText() const { return text_; }
  void SetTextColor(uint32_t argb);
  void SetDisabledTextColor(uint32_t argb);
  uint32_t GetTextColor() const { return text_color_; }
  void SetTextPadding(Edges padding);
  Edges GetTextPadding() const { return text_padding_; }

  void SetPadding(Edges padding);
  Edges GetPadding() const { return box_.padding; }
  void SetFixedWidth(int width);
  void SetFixedHeight(int height);
  int GetFixedWidth() const { return box_.fixed_width; }
  int GetFixedHeight() const { return box_.fixed_height; }
  const ChildBox& box() const { return box_; }
  // Where the last layout placed it, in its container's coordinates.
  Rect GetPos() const { return pos_; }

  // Pictures: skin names or absolute paths; an empty name removes the picture.
  void SetBkImage(std::string_view image);
  const std::string& GetBkImage() const { return images_[0]; }
  void SetNormalImage(std::string_view image);
  void SetHotImage(std::string_view image);
  void SetPushedImage(std::string_view image);
  void SetDisabledImage(std::string_view image);
  void SetSelectedImage(std::string_view image);
  const std::string& GetNormalImage() const { return images_[1]; }
  const std::string& GetHotImage() const { return images_[2]; }
  const std::string& GetPushedImage() const { return images_[3]; }
  const std::string& GetDisabledImage() const { return images_[4]; }

  // Options.
  bool IsSelected() const { return selected_; }
  // Sets the selection; when it changes and `notify` is set, "selectchanged" follows.
  void Selected(bool selected, bool notify = true);

  // Progress bars.
  void SetValue(int value);
  int GetValue() const { return value_; }

  // The layout's rectangle set by the container (internal).
  void SetPlacedRect(const Rect& rect) { pos_ = rect; }

 private:
  friend class Window;
  void BuildWidget(const ControlSpec& spec);
  void ApplyStyle();
  void OnGtkClicked();
  void OnGtkToggled();
  void SyncCheck();

  Window* window_;
  Control* parent_;
  std::string name_;
  std::string css_id_;
  ControlKind kind_;
  GtkWidget* widget_ = nullptr;
  GtkWidget* label_ = nullptr;  // the text of buttons and options
  std::vector<std::unique_ptr<Control>> children_;
  ChildBox box_;
  Rect pos_;
  bool visible_ = true;
  bool enabled_ = true;
  std::string text_;
  uint32_t text_color_ = 0;
  uint32_t disabled_text_color_ = 0;
  Edges text_padding_;
  int font_ = -1;
  std::string align_, valign_;
  bool wordwrap_ = false;
  uint32_t bk_color_ = 0;
  uint32_t fore_color_ = 0;
  int rounded_ = 0;
  // bk, normal, hot, pushed, disabled, selected, fore
  std::string images_[7];
  bool selected_ = false;
  bool syncing_ = false;
  int min_ = 0, max_ = 100, value_ = 0;
  GtkCssProvider* css_ = nullptr;
};

struct Notification {
  std::string type;
  Control* sender = nullptr;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

class Window {
 public:
  struct Options {
    std::string class_name;
    std::string title;
    WindowHandle owner = 0;             // a window of this process; disabled while a modal loop runs
    std::optional<int> left, top;       // else centred on the screen when shown
    std::shared_ptr<TimerClock> clock;  // else DefaultTimerClock()
  };

  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Builds the window from the skin file (a resource name) or skin text; false when the skin cannot
  // be read. Calls `InitWindow`, then notifies "windowinit". The window stays hidden.
  bool Create(const Options& options, std::string_view skin_file);
  bool CreateFromText(const Options& options, std::string_view skin_xml);

  virtual void InitWindow() {}
  virtual void Notify(Notification& notification) { (void)notification; }
  // A close request (close button, window manager, `Close`); return false to refuse it.
  virtual bool OnClose(uint64_t result) {
    (void)result;
    return true;
  }
  // Messages posted to the handle that the layer does not handle itself; return true when handled.
  virtual bool HandleMessage(Message& message) {
    (void)message;
    return false;
  }

  Control* FindControl(std::string_view name) const;
  Control* root() const { return root_.get(); }
  // Any thread may read it: 0 before the window is created and once it is destroyed.
  WindowHandle handle() const { return handle_.load(); }
  GtkWindow* gtk_window() const { return window_; }
  bool IsCreated() const { return window_ != nullptr; }
  const WindowSpec& spec() const { return spec_; }

  // Shows the window: at the position of the options the first time it is shown when one was given,
  // else centred over its owner or, without one, on the work area of its monitor.
  void Show(bool show = true);
  bool IsVisible() const;
  void CenterWindow();
  // The window's rectangle on the screen (no value before it is shown).
  std::optional<Rect> GetWindowRect() const;
  void Minimize();
  void BringToFront();
  void SetTitle(std::string_view title);
  const std::string& title() const { return title_; }
  void SetIcon(std::string_view icon_name);
  void Resize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

  // Shows the window and runs a nested loop until it is closed; returns the close result.
  uint32_t ShowModal();
  // Asks the window to close with `result` (posted, handled on the UI thread like a system close).
  void Close(uint32_t result = 0);
  bool IsClosed() const { return closed_; }

  // Timers on a control; "timer" notifications with wparam = id. A second SetTimer of the same
  // control and id restarts it.
  bool SetTimer(Control* control, int id, uint32_t period_ms);
  bool KillTimer(Control* control, int id);

  // Keyboard focus.
  Control* FocusedControl() const;

  // Internal: called by controls.
  void SendNotify(Control* sender, std::string_view type, uint64_t wparam = 0, int64_t lparam = 0);
  std::string ImageUrl(std::string_view image);
  const FontSpec* Font(int id) const;
  std::string scope_class() const { return scope_; }
  std::weak_ptr<bool> alive_token() const { return alive_; }
  void Relayout();

 private:
  bool Build(const Options& options, WindowSpec spec);
  void Deliver(Message&& message);
  void DoClose(uint32_t result);
  void Register(Control* c);
  // Whether (x, y) of the window is on a button, an option or an edit.
  bool IsControlAt(double x, double y) const;

  WindowSpec spec_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<Control> root_;
  std::vector<Control*> all_;
  std::unique_ptr<detail::WindowEndpoint> endpoint_;
  std::atomic<WindowHandle> handle_{0};  // endpoint_'s handle, for other threads
  std::shared_ptr<TimerClock> clock_;
  struct TimerKey {
    Control* control;
    int id;
    auto operator<=>(const TimerKey&) const = default;
  };
  std::map<TimerKey, uint64_t> timers_;
  std::map<std::string, std::string> image_urls_;
  GtkCssProvider* window_css_ = nullptr;
  std::string scope_;
  std::string title_;
  WindowHandle owner_ = 0;
  std::optional<int> left_, top_;
  int width_ = 0, height_ = 0;
  bool closed_ = false;
  bool placed_ = false;
  bool caption_press_ = false;  // a press on the caption's empty area that may become a move
  GMainLoop* modal_loop_ = nullptr;
  uint32_t modal_result_ = 0;
  std::shared_ptr<bool> alive_;
};

// The window of this process with that handle (UI thread).
Window* FromHandle(WindowHandle handle);

// Shows the window (in its current size and place) and makes it the foreground window with the
// keyboard focus. A window of another process is asked to do so by a posted message. False when no
// window has that handle.
bool BringWindowToFront(WindowHandle handle);

}  // namespace ui
