// Window handles across processes: a window of a child process found by class and title, messages
// posted both ways with the sender's process id, handles of gone windows, and a table that a peer
// holds or keeps cutting short.
#include "ui/window_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/piped_child.h"
#include "fixtures/temp_prefix.h"
#include "platform/layer_log.h"
#include "platform/memory_guard.h"
#include "platform/prefix.h"
#include "platform/shm/named_objects.h"
#include "ui/test_driver.h"
#include "ui_test_env.h"

namespace {

[[maybe_unused]] auto* const g_display = ui_test::AddDisplay();

class Recorder : public ui::Window {
 public:
  bool HandleMessage(ui::Message& m) override {
    got.push_back(m.id);
    senders.push_back(m.sender_pid);
    wparams.push_back(m.wparam);
    return true;
  }
  std::vector<uint32_t> got, senders;
  std::vector<uint64_t> wparams;
};

std::string Child() { return std::string(QUENLIX_TEST_BIN_DIR) + "/window_peer_child"; }

// A small window of the installer's class in this process.
bool CreateInstallWindow(ui::Window& window, const std::string& title) {
  ui::Window::Options o;
  o.class_name = "quenlix_install";
  o.title = title;
  return window.CreateFromText(o, "<Window size=\"100,50\"><VerticalLayout/></Window>");
}

TEST(WindowHandle, FindAndPostAcrossProcesses) {
  fixtures::TempPrefix prefix;
  Recorder own;
  ASSERT_TRUE(CreateInstallWindow(own, "parent"));

  fixtures::PipedChild child({Child(), "quenlix_install_messagebox", "子窗口"});
  ASSERT_TRUE(child.started());
  auto line = child.ReadLine();
  ASSERT_TRUE(line && line->starts_with("handle ")) << line.value_or("(none)");
  const ui::WindowHandle theirs = static_cast<ui::WindowHandle>(std::stoul(line->substr(7)));
  ASSERT_NE(theirs, own.handle());

  EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox"), theirs);
  EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox", "子窗口"), theirs);
  EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox", "other"), 0u);
  EXPECT_EQ(ui::FindWindow("quenlix_install"), own.handle());
  EXPECT_EQ(ui::FindWindow("nothing"), 0u);
  EXPECT_EQ(ui::WindowProcessId(theirs), static_cast<uint32_t>(child.pid()));

  // To the child: it learns our process id from the kernel, not from us.
  ASSERT_TRUE(ui::PostMessage(theirs, 0x0414, 0, 0));
  line = child.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "message 1044 0 0 " + std::to_string(::getpid()));
  // A record cannot cross.
  EXPECT_FALSE(ui::PostMessage(theirs, 0x0410, 0, 0, std::make_unique<ui::Posted<int>>(1)));

  // From the child to us.
  ASSERT_TRUE(child.Write("post " + std::to_string(own.handle()) + " 1044\n"));
  EXPECT_EQ(child.ReadLine().value_or(""), "posted 1");
  ASSERT_TRUE(ui::RunUntil([&] { return !own.got.empty(); }));
  EXPECT_EQ(own.got[0], 0x0414u);
  EXPECT_EQ(own.senders[0], static_cast<uint32_t>(child.pid()));
  EXPECT_EQ(own.wparams[0], 7u);

  // The layer's close message closes the child's window; then its handle is gone.
  ASSERT_TRUE(ui::PostMessage(theirs, ui::kMsgClose, 1));
  EXPECT_EQ(child.ReadLine().value_or(""), "closed");
  ASSERT_TRUE(child.Wait().has_value());
  EXPECT_FALSE(ui::IsWindow(theirs));
  EXPECT_FALSE(ui::PostMessage(theirs, 0x0414));
  EXPECT_EQ(ui::FindWindow("quenlix_install_messagebox"), 0u);
}

TEST(WindowHandle, AKilledProcessLeavesNoWindowBehind) {
  fixtures::TempPrefix prefix;
  fixtures::PipedChild child({Child(), "quenlix_install", "x"});
  auto line = child.ReadLine();
  ASSERT_TRUE(line && line->starts_with("handle "));
  const ui::WindowHandle theirs = static_cast<ui::WindowHandle>(std::stoul(line->substr(7)));
  ASSERT_TRUE(ui::IsWindow(theirs));
  child.Kill(SIGKILL);
  ASSERT_TRUE(child.Wait().has_value());
  EXPECT_FALSE(ui::IsWindow(theirs));
  EXPECT_EQ(ui::FindWindow("quenlix_install"), 0u);
  EXPECT_FALSE(ui::PostMessage(theirs, 0x0414));
}

// A peer holds the window table's lock for good, as a lock word of 1 (no process) or of a live
// process: a later process still makes its window (on its own, without the table), it does not hang.
TEST(WindowHandle, ATableLockHeldForGoodDoesNotHangALaterWindow) {
  for (const uint32_t holder : {1u, static_cast<uint32_t>(::getpid())}) {
    SCOPED_TRACE(holder);
    fixtures::TempPrefix prefix;
    Recorder own;
    ASSERT_TRUE(CreateInstallWindow(own, "first"));
    platform::SharedObjectFile table;
    ASSERT_EQ(table.Open("Local\\QuenlixWindowTable", 0, platform::SharedObjectFile::Mode::kOpenExisting),
              platform::SharedObjectFile::Status::kOk);
    std::atomic_ref<uint32_t> lock(static_cast<uint32_t*>(table.data())[1]);  // after the table's magic
    lock.store(holder);
    fixtures::PipedChild child({Child(), "quenlix_install_messagebox", "late"});
    const auto line = child.ReadLine();  // a bound against a hang
    EXPECT_TRUE(line && line->starts_with("handle ")) << line.value_or("(none within 60 s)");
    child.Kill(SIGKILL);
    child.Wait();
    lock.store(0);
  }
}

// The window table's file as a peer cuts it: through a descriptor of its own, never a mapping, so
// that only the layer's mapping of it is lost. What the file held when this was made is put back
// after each cut, so that every reopening finds a whole table again.
class CutTableFile {
 public:
  CutTableFile() : path_(platform::ObjectFilePath("Local\\QuenlixWindowTable")) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) whole_.resize(static_cast<size_t>(st.st_size));
    if (::pread(fd_, whole_.data(), whole_.size(), 0) != static_cast<ssize_t>(whole_.size())) whole_.clear();
  }
  ~CutTableFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && !whole_.empty(); }
  bool Cut(off_t size) { return ::ftruncate(fd_, size) == 0; }
  bool PutBack() {
    return ::ftruncate(fd_, static_cast<off_t>(whole_.size())) == 0 &&
           ::pwrite(fd_, whole_.data(), whole_.size(), 0) == static_cast<ssize_t>(whole_.size());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string whole_;
};

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// The layer's lines about the window table, for as long as the object lives.
class TableLogLines {
 public:
  TableLogLines() {
    platform::SetLayerLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (line.find("window table") != std::string_view::npos) lines_.emplace_back(line);
    });
    std::lock_guard lock(mutex_);
    lines_.clear();  // kept from before, handed over at once
  }
  ~TableLogLines() { platform::SetLayerLogSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A peer cuts the table short before every use, hundreds of times, and grows it back whole after:
// this process loses its mapping kWindowTableLossLimit times (each lost range stays mapped), opens the
// table again no sooner than a second after a loss and never after the last one, logs the first loss
// and the giving up only, and keeps its descriptors. Its windows go on without the table.
TEST(WindowHandle, ATableCutOverAndOverCostsABoundedNumberOfLosses) {
  using Clock = std::chrono::steady_clock;
  struct Pattern {
    const char* name;
    off_t cut_to;
  };
  const off_t page = ::sysconf(_SC_PAGESIZE);
  const Pattern patterns[] = {
      {"cut to 0", 0},                         // the lock faults
      {"cut past its first page", page + 64},  // the lock is taken, the entries fault under it
  };
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.name);
    fixtures::TempPrefix prefix;
    Recorder own;
    ASSERT_TRUE(CreateInstallWindow(own, "rounds"));
    ASSERT_EQ(ui::FindWindow("quenlix_install"), own.handle());
    // Holds the object, as the peer's handle would, while the layer closes and opens its own.
    platform::SharedObjectFile holder;
    ASSERT_EQ(holder.Open("Local\\QuenlixWindowTable", 0, platform::SharedObjectFile::Mode::kOpenExisting),
              platform::SharedObjectFile::Status::kOk);
    CutTableFile file;
    ASSERT_TRUE(file.ok());
    TableLogLines log;
    const size_t descriptors = OpenDescriptors();
    const uint64_t faults_before = platform::GuardedFaultCount();

    int losses = 0, reopens = 0, rounds = 0, rounds_after_limit = 0;
    int too_soon = 0, after_limit = 0, lost_while_closed = 0;
    Clock::time_point last_loss{};
    bool open = true;  // the layer has the table mapped (it found the window on the last use)
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    while ((rounds < 300 || rounds_after_limit < 100) && Clock::now() < deadline) {
      ++rounds;
      ASSERT_TRUE(file.Cut(p.cut_to));
      const uint64_t faults = platform::GuardedFaultCount();
      const auto used = Clock::now();
      if (rounds % 50 == 0) {
        // A window made on the cut table still gets a handle and its messages.
        Recorder late;
        ASSERT_TRUE(CreateInstallWindow(late, "late"));
        EXPECT_NE(late.handle(), 0u);
        EXPECT_TRUE(ui::PostMessage(late.handle(), ui::kMsgUser));
        ASSERT_TRUE(ui::RunUntil([&] { return !late.got.empty(); }));
      } else if (rounds % 2 == 0) {
        EXPECT_EQ(ui::FindWindow("quenlix_nobody"), 0u);
      } else {
        EXPECT_FALSE(ui::WindowProcessId(0x7FFFFFF0u).has_value());
      }
      if (platform::GuardedFaultCount() != faults) {
        if (!open) ++lost_while_closed;
        ++losses;
        last_loss = used;
        open = false;
      }
      ASSERT_TRUE(file.PutBack());
      // The wait falls between the peer growing the table back and the next use, so that a reopening
      // that is due mostly finds the table whole.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const bool found = ui::FindWindow("quenlix_install") == own.handle();
      if (found && !open) {
        ++reopens;
        if (losses >= ui::kWindowTableLossLimit) ++after_limit;
        if (Clock::now() - last_loss < std::chrono::seconds(1)) ++too_soon;
      }
      open = found;
      if (losses >= ui::kWindowTableLossLimit) ++rounds_after_limit;
    }
    SCOPED_TRACE(std::to_string(rounds) + " rounds");
    EXPECT_EQ(losses, ui::kWindowTableLossLimit);
    EXPECT_EQ(platform::GuardedFaultCount() - faults_before, static_cast<uint64_t>(losses));
    EXPECT_EQ(lost_while_closed, 0);
    EXPECT_EQ(reopens, ui::kWindowTableLossLimit - 1);
    EXPECT_EQ(too_soon, 0) << "reopenings less than a second after a loss";
    EXPECT_EQ(after_limit, 0) << "reopenings after the last loss";
    EXPECT_GE(rounds_after_limit, 100);
    EXPECT_LE(OpenDescriptors(), descriptors + 2);
    // Without the table: a look-up finds nothing, not even this process's own window.
    EXPECT_EQ(ui::FindWindow("quenlix_install"), 0u);
    const std::vector<std::string> lines = log.lines();
    EXPECT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 2u) << lines.back();
  }
}

}  // namespace
