// The window layer on a real X server: controls found by name, notifications in order, timers on a
// manual clock, posted records, modal loops, keyboard use and pictures of windows.
#include "ui/window.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "ui/folder_dialog.h"
#include "ui/render.h"
#include "ui/test_driver.h"
#include "ui_test_env.h"

namespace {

[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

constexpr char kSkin[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="300,200" caption="0,0,0,32">
  <Font id="0" name="微软雅黑" size="14"/>
  <VerticalLayout name="main" bkcolor="#ffffffff">
    <HorizontalLayout name="bar" height="32">
      <Label name="title" text="标题" font="0" textcolor="#ff262626" padding="8,0,0,0"/>
      <Button name="close_btn" width="16" height="16" padding="0,8,8,0" text="x"/>
    </HorizontalLayout>
    <Option name="agree" height="20" text="阅读并同意" padding="8,4,8,0"/>
    <Button name="go" width="100" height="30" padding="100,8,0,0" text="立即安装" enabled="false" bkcolor="#ff0080ff"/>
    <Progress name="bar_progress" height="6" padding="8,8,8,0" value="30" forecolor="#ff0080ff" rounded="3,3"/>
    <Edit name="path" height="24" padding="8,8,8,0" text="C:\Program Files\Quenlix" enabled="false"/>
    <Control name="hidden_box" visible="false"><Button name="inner" text="in"/></Control>
  </VerticalLayout>
</Window>)";

struct Record {
  std::vector<std::string> events;
};

class TestWindow : public ui::Window {
 public:
  void InitWindow() override { init_called = true; }
  void Notify(ui::Notification& n) override {
    std::string e = n.type + ":" + (n.sender ? n.sender->name() : "");
    if (n.type == "click" && n.sender && n.sender->kind() == ui::ControlKind::kOption) {
      e += n.sender->IsSelected() ? "(was on)" : "(was off)";
    }
    if (n.type == "timer") e += ":" + std::to_string(n.wparam);
    events.push_back(e);
    if (on_notify) on_notify(n);
  }
  bool OnClose(uint64_t result) override {
    close_requests.push_back(result);
    if (refuse_closes > 0) {
      --refuse_closes;
      return false;
    }
    return allow_close;
  }
  bool HandleMessage(ui::Message& m) override {
    messages.push_back(m.id);
    if (on_message) on_message(m);
    return true;
  }

  bool init_called = false;
  bool allow_close = true;
  int refuse_closes = 0;  // refuse this many close requests first
  std::vector<std::string> events;
  std::vector<uint64_t> close_requests;
  std::vector<uint32_t> messages;
  std::function<void(ui::Notification&)> on_notify;
  std::function<void(ui::Message&)> on_message;
};

class WindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<TestWindow> Make(std::shared_ptr<ui::TimerClock> clock = nullptr) {
    auto w = std::make_unique<TestWindow>();
    ui::Window::Options o;
    o.class_name = "quenlix_test_window";
    o.title = "test";
    o.clock = std::move(clock);
    EXPECT_TRUE(w->CreateFromText(o, kSkin));
    return w;
  }
  fixtures::TempPrefix prefix_;
};

TEST_F(WindowTest, ControlsByNameAndTheirLayout) {
  auto w = Make();
  EXPECT_TRUE(w->init_called);
  ASSERT_EQ(w->events.size(), 1u);
  EXPECT_EQ(w->events[0], "windowinit:main");
  EXPECT_EQ(w->FindControl("nothing"), nullptr);
  EXPECT_EQ(w->FindControl(""), nullptr);
  ui::Control* go = w->FindControl("go");
  ASSERT_NE(go, nullptr);
  EXPECT_EQ(go->kind(), ui::ControlKind::kButton);
  EXPECT_EQ(go->GetText(), "立即安装");
  EXPECT_FALSE(go->IsEnabled());
  EXPECT_FALSE(w->FindControl("inner")->IsShown());
  EXPECT_EQ(w->FindControl("bar_progress")->GetValue(), 30);

  w->Show();
  ASSERT_TRUE(ui::RunUntil([&] { return go->GetPos().width == 100; }));
  EXPECT_EQ(go->GetPos(), (ui::Rect{100, 32 + 4 + 20 + 8, 100, 30}));
  EXPECT_EQ(w->FindControl("close_btn")->GetPos(), (ui::Rect{300 - 16 - 8, 8, 16, 16}));

  // A resize and a padding change reach the layout.
  w->Resize(400, 260);
  go->SetPadding({150, 8, 0, 0});
  ASSERT_TRUE(ui::RunUntil([&] { return go->GetPos().x == 150; }));
  EXPECT_EQ(w->FindControl("close_btn")->GetPos().x, 400 - 16 - 8);
  ui::PumpPending();
}

TEST_F(WindowTest, ClicksAndOptionNotificationOrder) {
  auto w = Make();
  w->Show();
  ui::Control* agree = w->FindControl("agree");
  // The handler sees the old state during "click" and enables the button from it.
  w->on_notify = [&](ui::Notification& n) {
    if (n.type == "click" && n.sender == agree) w->FindControl("go")->SetEnabled(!agree->IsSelected());
  };
  w->events.clear();
  EXPECT_FALSE(ui::ClickControl(*w, "go")) << "a disabled button cannot be clicked";
  EXPECT_FALSE(ui::ClickControl(*w, "inner")) << "nor a hidden one";
  EXPECT_FALSE(ui::ClickControl(*w, "title")) << "nor a label";
  EXPECT_TRUE(ui::ClickControl(*w, "agree"));
  EXPECT_TRUE(agree->IsSelected());
  EXPECT_TRUE(ui::ClickControl(*w, "go"));
  EXPECT_TRUE(ui::ClickControl(*w, "agree"));
  EXPECT_FALSE(agree->IsSelected());
  EXPECT_FALSE(w->FindControl("go")->IsEnabled());
  const std::vector<std::string> expected = {"click:agree(was off)", "selectchanged:agree", "click:go",
                                             "click:agree(was on)", "selectchanged:agree"};
  EXPECT_EQ(w->events, expected);

  // Setting the selection from code: "selectchanged" only when asked and only on a change.
  w->events.clear();
  agree->Selected(true, false);
  agree->Selected(true, true);
  agree->Selected(false, true);
  EXPECT_EQ(w->events, std::vector<std::string>{"selectchanged:agree"});
  EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(agree->widget())));
}

TEST_F(WindowTest, TimersRunOnTheInjectedClock) {
  auto clock = std::make_shared<ui::ManualClock>();
  auto w = Make(clock);
  ui::Control* a = w->FindControl("bar");
  ui::Control* b = w->FindControl("go");
  w->events.clear();
  ASSERT_TRUE(w->SetTimer(a, 1, 5000));
  ASSERT_TRUE(w->SetTimer(b, 2, 3000));
  clock->Advance(std::chrono::milliseconds(2999));
  EXPECT_TRUE(w->events.empty());
  clock->Advance(std::chrono::milliseconds(7001));  // now at 10 s
  const std::vector<std::string> expected = {"timer:go:2", "timer:bar:1", "timer:go:2", "timer:go:2",
                                             "timer:bar:1"};
  EXPECT_EQ(w->events, expected);
  // A restarted timer counts from now; a killed one is silent; a timer killed in its own
  // notification fires no more.
  w->events.clear();
  w->on_notify = [&](ui::Notification& n) {
    if (n.type == "timer" && n.wparam == 2) w->KillTimer(b, 2);
  };
  ASSERT_TRUE(w->SetTimer(a, 1, 5000));
  clock->Advance(std::chrono::milliseconds(4000));
  EXPECT_EQ(w->events, std::vector<std::string>{"timer:go:2"});
  EXPECT_TRUE(w->KillTimer(a, 1));
  EXPECT_FALSE(w->KillTimer(a, 1));
  clock->Advance(std::chrono::milliseconds(60000));
  EXPECT_EQ(w->events.size(), 1u);
  // A zero period does not spin.
  ASSERT_TRUE(w->SetTimer(a, 3, 0));
  clock->Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(w->events.size(), 11u);
  // Timers of a destroyed window are gone with it.
  w.reset();
  EXPECT_EQ(clock->active(), 0u);
}

struct CountedRecord : ui::PostedRecord {
  explicit CountedRecord(std::atomic<int>* freed, int n) : freed(freed), n(n) {}
  ~CountedRecord() override { freed->fetch_add(1); }
  std::atomic<int>* freed;
  int n;
};

TEST_F(WindowTest, RecordsPostedFromOtherThreadsAreHandledInOrderAndFreedOnce) {
  auto w = Make();
  const ui::WindowHandle handle = w->handle();
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(ui::IsWindow(handle));
  EXPECT_EQ(ui::FromHandle(handle), w.get());
  std::atomic<int> freed{0};
  std::vector<int> seen;
  const std::thread::id ui_thread = std::this_thread::get_id();
  bool all_on_ui_thread = true;
  w->on_message = [&](ui::Message& m) {
    all_on_ui_thread = all_on_ui_thread && std::this_thread::get_id() == ui_thread;
    auto* r = dynamic_cast<CountedRecord*>(m.record.get());
    if (r) seen.push_back(r->n);
  };
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> posted{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (ui::PostMessage(handle, 0x0410, 0, 0, std::make_unique<CountedRecord>(&freed, t * kEach + i))) ++posted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(posted.load(), kThreads * kEach);
  ASSERT_TRUE(ui::RunUntil([&] { return seen.size() == kThreads * kEach; }));
  EXPECT_TRUE(all_on_ui_thread);
  EXPECT_EQ(freed.load(), kThreads * kEach);
  // Each thread's records arrive in its posting order.
  std::vector<int> last(kThreads, -1);
  for (int n : seen) {
    EXPECT_GT(n, last[n / kEach]);
    last[n / kEach] = n;
  }

  // Records still queued when the window goes are freed once, by its destruction; posts to the gone
  // handle fail and free their record at once.
  for (int i = 0; i < 10; ++i) ui::PostMessage(handle, 0x0411, 0, 0, std::make_unique<CountedRecord>(&freed, i));
  w.reset();
  EXPECT_EQ(freed.load(), kThreads * kEach + 10);
  EXPECT_FALSE(ui::IsWindow(handle));
  EXPECT_FALSE(ui::PostMessage(handle, 0x0410, 0, 0, std::make_unique<CountedRecord>(&freed, 0)));
  EXPECT_EQ(freed.load(), kThreads * kEach + 11);
  ui::PumpPending();
  EXPECT_EQ(freed.load(), kThreads * kEach + 11);
  EXPECT_FALSE(ui::PostMessage(0, 0x0410));
}

TEST_F(WindowTest, ModalLoopEndsWithTheCloseResultAndCloseCanBeRefused) {
  auto owner = Make();
  owner->Show();
  auto box = std::make_unique<TestWindow>();
  ui::Window::Options o;
  o.class_name = "quenlix_test_box";
  o.owner = owner->handle();
  ASSERT_TRUE(box->CreateFromText(o, kSkin));
  box->refuse_closes = 1;
  int shown = 0;
  // Clicks inside the loop: the first close is refused, the second is accepted.
  box->on_notify = [&](ui::Notification& n) {
    if (n.type == "click" && n.sender->name() == "close_btn") box->Close(++shown == 1 ? 2 : 8);
  };
  std::thread clicker([h = box->handle()] {
    // Another thread cannot touch the window; it only posts to it.
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ui::PostMessage(h, 0x0500);
    }
  });
  int messages = 0;
  box->on_message = [&](ui::Message&) {
    EXPECT_FALSE(gtk_widget_get_sensitive(owner->root()->widget())) << "the owner is disabled meanwhile";
    if (++messages <= 2) ui::ClickControl(*box, "close_btn");
  };
  const uint32_t result = box->ShowModal();
  clicker.join();
  EXPECT_EQ(result, 8u);
  EXPECT_EQ(box->close_requests, (std::vector<uint64_t>{2, 8}));
  EXPECT_TRUE(box->IsClosed());
  EXPECT_FALSE(box->IsVisible());
  EXPECT_TRUE(gtk_widget_get_sensitive(owner->root()->widget()));
  // The window manager's close goes the same way.
  owner->allow_close = false;
  gtk_window_close(owner->gtk_window());
  ASSERT_TRUE(ui::RunUntil([&] { return !owner->close_requests.empty(); }));
  EXPECT_EQ(owner->close_requests, std::vector<uint64_t>{0});
  EXPECT_FALSE(owner->IsClosed());
}

TEST_F(WindowTest, KeyboardAloneMovesFocusAndClicks) {
  auto w = Make();
  w->Show();
  ASSERT_TRUE(ui::RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }));
  w->events.clear();
  // Tab through the focusable controls until the option has focus, then Space/Enter.
  bool reached = false;
  for (int i = 0; i < 8 && !reached; ++i) {
    ASSERT_TRUE(ui::MoveFocus(*w));
    reached = w->FocusedControl() && w->FocusedControl()->name() == "agree";
  }
  ASSERT_TRUE(reached);
  ASSERT_TRUE(ui::ActivateFocus(*w));
  EXPECT_TRUE(w->FindControl("agree")->IsSelected());
  // The enabled button comes next in the focus chain.
  w->FindControl("go")->SetEnabled(true);
  ASSERT_TRUE(ui::MoveFocus(*w));
  ASSERT_NE(w->FocusedControl(), nullptr);
  EXPECT_EQ(w->FocusedControl()->name(), "go");
  ASSERT_TRUE(ui::ActivateFocus(*w));
  ASSERT_TRUE(ui::RunUntil([&] { return w->events.size() == 3; }));  // a button shows its press first
  const std::vector<std::string> expected = {"click:agree(was off)", "selectchanged:agree", "click:go"};
  EXPECT_EQ(w->events, expected);
}

TEST_F(WindowTest, PlacedWhereAskedElseCentred) {
  auto centred = Make();
  centred->Show();
  // The private server's screen is 1280 x 1024 without panels.
  ASSERT_TRUE(ui::RunUntil([&] {
    auto r = centred->GetWindowRect();
    return r && r->x == (1280 - 300) / 2 && r->y == (1024 - 200) / 2;
  })) << centred->GetWindowRect().value_or(ui::Rect{}).x;

  auto placed = std::make_unique<TestWindow>();
  ui::Window::Options o;
  o.class_name = "quenlix_test_window";
  o.left = 40;
  o.top = 60;
  ASSERT_TRUE(placed->CreateFromText(o, kSkin));
  placed->Show();
  ASSERT_TRUE(ui::RunUntil([&] {
    auto r = placed->GetWindowRect();
    return r && r->x == 40 && r->y == 60;
  }));

  // A window with an owner is centred over it.
  auto child = std::make_unique<TestWindow>();
  o.left.reset();
  o.top.reset();
  o.owner = placed->handle();
  ASSERT_TRUE(child->CreateFromText(o, "<Window size=\"100,50\"><VerticalLayout/></Window>"));
  child->Show();
  ASSERT_TRUE(ui::RunUntil([&] {
    auto r = child->GetWindowRect();
    return r && r->x == 40 + 100 && r->y == 60 + 75;
  }));
}

TEST_F(WindowTest, PictureOfAWindow) {
  auto w = Make();
  w->Show();
  ASSERT_TRUE(ui::RunUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())); }));
  ui::PumpPending();
  const std::string png = (prefix_.dir() / "window.png").string();
  ASSERT_TRUE(ui::RenderWindowToPng(*w, png));
  auto same = ui::CompareImages(png, png);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->width, 300);
  EXPECT_EQ(same->height, 200);
  EXPECT_EQ(same->mean, 0);
  // A visible change shows up.
  w->FindControl("go")->SetEnabled(true);
  w->FindControl("bar_progress")->SetValue(100);
  ui::PumpPending();
  const std::string png2 = (prefix_.dir() / "window2.png").string();
  ASSERT_TRUE(ui::RenderWindowToPng(*w, png2));

  auto diff = ui::CompareImages(png, png2);
  ASSERT_TRUE(diff);
  EXPECT_GT(diff->differing, 0.001);
  EXPECT_FALSE(ui::CompareImages(png, (prefix_.dir() / "missing.png").string()));
}

// The real pointer of the private X server (no window manager runs there), moved by xdotool while the
// main loop runs; true when xdotool ended with 0.
bool Pointer(const std::vector<std::string>& steps) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  fixtures::PipedChild xdotool(argv);
  std::optional<int> status;
  ui::RunUntil([&] { return (status = xdotool.Wait(std::chrono::milliseconds(0))).has_value(); },
               std::chrono::seconds(30));
  // What the server sent back before xdotool ended.
  ui::RunUntil([] { return false; }, std::chrono::milliseconds(200));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST_F(WindowTest, CaptionButtonsTakeThePointersClicksAndTheEmptyCaptionMovesTheWindow) {
  auto w = std::make_unique<TestWindow>();
  ui::Window::Options o;
  o.class_name = "quenlix_test_window";
  o.left = 100;
  o.top = 100;
  ASSERT_TRUE(w->CreateFromText(o, kSkin));
  w->allow_close = false;
  w->Show();
  ASSERT_TRUE(ui::RunUntil([&] {
    auto r = w->GetWindowRect();
    return gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())) && r && r->x == 100 && r->y == 100;
  }));
  ui::RunUntil([] { return false; }, std::chrono::milliseconds(300));  // the first frame
  w->events.clear();
  const ui::Rect button = w->FindControl("close_btn")->GetPos();  // in the caption row, at the window's top
  const std::string bx = std::to_string(100 + button.x + button.width / 2);
  const std::string by = std::to_string(100 + button.y + button.height / 2);

  // A click on the caption's button is a click, and the window stays where it is.
  ASSERT_TRUE(Pointer({"mousemove", bx, by, "click", "1"}));
  ASSERT_TRUE(ui::RunUntil([&] { return !w->events.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(w->events, std::vector<std::string>{"click:close_btn"});
  EXPECT_EQ(w->GetWindowRect()->x, 100);
  EXPECT_EQ(w->GetWindowRect()->y, 100);

  // A press on the button that then moves is no move of the window either.
  ASSERT_TRUE(Pointer({"mousemove", bx, by, "mousedown", "1", "sleep", "0.2", "mousemove", "300", "300", "sleep",
                       "0.2", "mouseup", "1"}));
  EXPECT_EQ(w->GetWindowRect()->x, 100);
  EXPECT_EQ(w->GetWindowRect()->y, 100);

  // A press on the caption's empty area and a move of the pointer move the window with it; a press
  // there without a move is nothing.
  w->events.clear();
  ASSERT_TRUE(Pointer({"mousemove", "240", "110", "click", "1"}));
  EXPECT_EQ(w->GetWindowRect()->x, 100);
  EXPECT_TRUE(w->events.empty());
  ASSERT_TRUE(Pointer({"mousemove", "240", "110", "mousedown", "1", "sleep", "0.2", "mousemove", "260", "120",
                       "sleep", "0.2", "mousemove", "290", "140", "sleep", "0.2", "mouseup", "1"}));
  EXPECT_TRUE(ui::RunUntil([&] {
    auto r = w->GetWindowRect();
    return r && r->x == 150 && r->y == 130;
  }, std::chrono::seconds(10))) << w->GetWindowRect()->x << "," << w->GetWindowRect()->y;
  EXPECT_TRUE(w->events.empty());
}

// Runs `f` once from the main loop, in whatever loop runs then.
void Later(std::function<void()> f) {
  g_idle_add_once([](gpointer p) {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
    (*f)();
  }, new std::function<void()>(std::move(f)));
}

TEST_F(WindowTest, AStopEndsEveryModalLoopButTheOneKept) {
  auto owner = Make();
  auto outer = std::make_unique<TestWindow>();
  auto inner = std::make_unique<TestWindow>();
  ui::Window::Options o;
  o.class_name = "quenlix_test_box";
  o.owner = owner->handle();
  ASSERT_TRUE(outer->CreateFromText(o, kSkin));
  ASSERT_TRUE(inner->CreateFromText(o, kSkin));
  std::vector<std::string> ended;
  uint32_t outer_result = 0, inner_result = 0;
  std::optional<std::string> chosen = "unset";
  // The owner's loop holds a box, the box a folder chooser, the chooser another box; from inside the
  // innermost, a stop ends all but the owner's, innermost first, each as a close.
  Later([&] {
    Later([&] {
      Later([&] {
        Later([&] {
          ui::EndModalLoops(8, owner.get());
          Later([&] { owner->Close(3); });
        });
        inner_result = inner->ShowModal();
        ended.push_back("inner");
      });
      chosen = ui::ChooseFolder(*outer, "folder");
      ended.push_back("chooser");
    });
    outer_result = outer->ShowModal();
    ended.push_back("outer");
  });
  EXPECT_EQ(owner->ShowModal(), 3u);
  EXPECT_EQ(ended, (std::vector<std::string>{"inner", "chooser", "outer"}));
  EXPECT_EQ(inner_result, 8u);
  EXPECT_EQ(outer_result, 8u);
  EXPECT_FALSE(chosen.has_value()) << "an ended choice is a cancel";
  EXPECT_EQ(outer->close_requests, std::vector<uint64_t>{8});

  // From another thread: the UI thread ends the loops as soon as it runs.
  auto box = std::make_unique<TestWindow>();
  ASSERT_TRUE(box->CreateFromText(o, kSkin));
  std::thread([] { ui::RequestEndModalLoops(8); }).join();
  EXPECT_EQ(box->ShowModal(), 8u);
}

}  // namespace
