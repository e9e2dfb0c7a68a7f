#include "ui/window_handle.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/layer_log.h"
#include "platform/memory_guard.h"
#include "platform/prefix.h"
#include "platform/shm/named_objects.h"

namespace ui {
namespace {

constexpr char kTableName[] = "Local\\QuenlixWindowTable";
constexpr uint32_t kTableMagic = 0x514E5754;  // "QNWT"
constexpr size_t kEntries = 256;

struct TableEntry {
  uint32_t handle;
  uint32_t pid;
  uint32_t visible;
  uint32_t reserved;
  char class_name[64];
  char title[192];
};

struct Table {
  uint32_t magic;
  uint32_t lock;
  uint32_t next_handle;
  uint32_t reserved;
  TableEntry entries[kEntries];
};

struct Datagram {
  uint32_t magic;
  uint32_t id;
  uint64_t wparam;
  int64_t lparam;
};
constexpr uint32_t kDatagramMagic = 0x514E574D;  // "QNWM"

// How long the table's lock is waited for. It guards a look through 256 entries; a holder keeps it
// longer only when a peer wrote into the word (a live process's id, or a value naming none). Past the
// limit the step goes on without the table: a new window gets a handle of its process alone, a
// look-up finds nothing. Once the lock was held that long, it is waited for only briefly until it is
// seen free again, so that a lock held for good costs one such wait, not one per window or look-up.
constexpr auto kTableLockLimit = std::chrono::milliseconds(500);
constexpr auto kStuckTableLockLimit = std::chrono::milliseconds(2);

// A text field of an entry, up to its first NUL and never past the field: another process may have
// written any bytes into it.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, ::strnlen(field, N));
}

void CopyText(char* out, size_t size, std::string_view text) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool EntryLive(const TableEntry& e) { return e.handle != 0 && platform::ProcessAlive(e.pid); }

// The table, kept open while this process has windows or has looked windows up.
//
// Another process can cut the table's file short at any moment; a use that touches the cut memory
// loses this process's mapping of it (platform/memory_guard.h), which is then closed (its descriptor,
// range and pages given back). The table is opened again at a later use, at most once a second, and
// after kWindowTableLossLimit losses not at all: a peer that keeps cutting it costs this process a
// bounded number of losses and lines, not one per window or look-up. The first loss and the giving up
// are logged, once each.
class SharedTable {
 public:
  static SharedTable& Get() {
    static SharedTable table;
    return table;
  }

  template <typename F>
  auto WithTable(bool create, F&& f) -> decltype(f(static_cast<Table*>(nullptr))) {
    std::lock_guard lock(mutex_);
    // A test may switch prefixes; the table belongs to the prefix's session.
    const std::string path = platform::ObjectPath(kTableName).string();
    if (path != path_) {
      file_.Close();
      lock_stuck_ = false;
      losses_ = 0;
      open_tried_ = {};
    }
    path_ = path;
    if (!file_.is_open()) {
      if (losses_ >= kWindowTableLossLimit) return f(static_cast<Table*>(nullptr));
      if (losses_ > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now - open_tried_ < kReopenInterval) return f(static_cast<Table*>(nullptr));
        open_tried_ = now;
      }
      const auto status = file_.Open(kTableName, sizeof(Table),
                                     create ? platform::SharedObjectFile::Mode::kCreateOrOpen
                                            : platform::SharedObjectFile::Mode::kOpenExisting,
                                     [](void* data, size_t) {
                                       auto* t = static_cast<Table*>(data);
                                       uint32_t seed = 0;
                                       if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = ::getpid();
                                       t->next_handle = 0x10000u + ((seed % 0x00F00000u) & ~3u);
                                       t->magic = kTableMagic;
                                       return true;
                                     });
      if (status != platform::SharedObjectFile::Status::kOk || file_.size() < sizeof(Table)) {
        file_.Close();
        return f(static_cast<Table*>(nullptr));
      }
      uint32_t magic = 0;
      if (!platform::GuardedAccess(file_.data(), file_.size(),
                                   [&] { magic = static_cast<Table*>(file_.data())->magic; })) {
        Lost();
        return f(static_cast<Table*>(nullptr));
      }
      if (magic != kTableMagic) {
        file_.Close();
        return f(static_cast<Table*>(nullptr));
      }
    }
    auto* t = static_cast<Table*>(file_.data());
    // The table's lock and entries are touched under a guard, and after a fault the step goes on as
    // without the table. On a table lost to a cut `f` runs on zero pages, and what it found there is
    // dropped.
    using Result = decltype(f(static_cast<Table*>(nullptr)));
    std::optional<Result> result;
    uint32_t holder = 0;
    bool locked = false;
    const bool whole = platform::GuardedAccess(file_.data(), file_.size(), [&] {
      locked = platform::SpinLockAcquireFor(&t->lock, lock_stuck_ ? kStuckTableLockLimit : kTableLockLimit, &holder);
      if (!locked) return;
      struct Release {
        Table* t;
        ~Release() { platform::SpinLockRelease(&t->lock); }
      } release{t};
      result.emplace(f(t));
    });
    if (!whole) {
      Lost();
      return f(static_cast<Table*>(nullptr));
    }
    if (!locked) {
      if (!lock_stuck_) {
        lock_stuck_ = true;
        platform::LayerLog("window table " + path_ + ": lock held as " + std::to_string(holder) + " for " +
                           std::to_string(kTableLockLimit.count()) + " ms; windows go on without the table");
      }
      return f(static_cast<Table*>(nullptr));
    }
    lock_stuck_ = false;
    return std::move(*result);
  }

 private:
  // How often a table lost to a cut is opened again.
  static constexpr auto kReopenInterval = std::chrono::seconds(1);

  // The mapping was lost: it is closed (which gives its memory back, see memory_guard.h) and counted.
  void Lost() {
    file_.Close();
    ++losses_;
    open_tried_ = std::chrono::steady_clock::now();
    if (losses_ == 1) {
      platform::LayerLog("window table " + path_ +
                         ": its memory was cut short by another process; going on without it, opening it "
                         "again at most once a second");
    }
    if (losses_ == kWindowTableLossLimit) {
      platform::LayerLog("window table " + path_ + ": lost " + std::to_string(losses_) +
                         " times; windows go on without it from now on");
    }
  }

  std::mutex mutex_;
  platform::SharedObjectFile file_;
  std::string path_;
  bool lock_stuck_ = false;  // the last wait for the table's lock ran out
  int losses_ = 0;           // mappings of the table lost to a cut
  std::chrono::steady_clock::time_point open_tried_{};  // the last loss or open after one
};

std::string SocketPath(WindowHandle handle) {
  char name[48];
  std::snprintf(name, sizeof name, "Local\\qwin-%08x", handle);
  return platform::ObjectPath(name).string();
}

bool FillAddress(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

namespace detail {

struct WindowEndpoint::Mailbox {
  std::mutex mutex;
  std::deque<Message> queue;
  bool closed = false;
  bool scheduled = false;
  std::function<void(Message&&)> deliver;  // UI thread only

  // Runs on the UI thread: hands the first queued message to the window. What remains gets a source
  // of its own before the message is delivered, so that a modal loop the message starts (a box over
  // the window) still delivers the window's later messages, in order.
  static void DrainOne(const std::shared_ptr<Mailbox>& box) {
    Message message;
    {
      std::lock_guard lock(box->mutex);
      box->scheduled = false;
      if (box->queue.empty() || box->closed) return;
      message = std::move(box->queue.front());
      box->queue.pop_front();
      if (!box->queue.empty()) ScheduleLocked(box);
    }
    box->deliver(std::move(message));
    // The record, if the window did not take it, is freed here.
  }

  // Adds the idle source that drains the mailbox (with its mutex held).
  static void ScheduleLocked(const std::shared_ptr<Mailbox>& box) {
    box->scheduled = true;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          DrainOne(*static_cast<std::shared_ptr<Mailbox>*>(data));
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Mailbox>(box), [](gpointer data) { delete static_cast<std::shared_ptr<Mailbox>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
};

namespace {

std::mutex g_local_mutex;
std::map<WindowHandle, std::shared_ptr<WindowEndpoint::Mailbox>>& LocalWindows() {
  static std::map<WindowHandle, std::shared_ptr<WindowEndpoint::Mailbox>> windows;
  return windows;
}
// Every endpoint of this process, for `ReleaseWindowHandles` (guarded by g_local_mutex).
std::set<WindowEndpoint*>& Endpoints() {
  static std::set<WindowEndpoint*> endpoints;
  return endpoints;
}

bool PostLocal(const std::shared_ptr<WindowEndpoint::Mailbox>& box, Message&& message) {
  std::lock_guard lock(box->mutex);
  if (box->closed) return false;
  box->queue.push_back(std::move(message));
  if (!box->scheduled) WindowEndpoint::Mailbox::ScheduleLocked(box);
  return true;
}

gboolean OnSocketReadable(gint fd, GIOCondition, gpointer data) {
  auto* box = static_cast<WindowEndpoint::Mailbox*>(data);
  for (;;) {
    Datagram d{};
    iovec iov{&d, sizeof d};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) break;
    if (n != sizeof d || d.magic != kDatagramMagic) continue;
    uint32_t pid = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        pid = static_cast<uint32_t>(cred.pid);
      }
    }
    if (pid == 0) continue;  // the kernel always tells; a datagram without it is not trusted
    Message m;
    m.id = d.id;
    m.wparam = d.wparam;
    m.lparam = d.lparam;
    m.sender_pid = pid;
    bool closed;
    {
      std::lock_guard lock(box->mutex);
      closed = box->closed;
    }
    if (!closed) box->deliver(std::move(m));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

WindowEndpoint::WindowEndpoint(std::string class_name, std::string title, std::function<void(Message&&)> deliver)
    : mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->deliver = std::move(deliver);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  handle_ = SharedTable::Get().WithTable(true, [&](Table* t) -> WindowHandle {
    if (!t) return 0;
    TableEntry* slot = nullptr;
    for (TableEntry& e : t->entries) {
      if (!EntryLive(e)) {
        slot = &e;
        break;
      }
    }
    if (!slot) return 0;
    WindowHandle h;
    do {
      t->next_handle += 4;
      if (t->next_handle < 0x10000u || t->next_handle > 0x7FFFFFF0u) t->next_handle = 0x10000u;
      h = t->next_handle;
    } while (std::any_of(std::begin(t->entries), std::end(t->entries),
                         [h](const TableEntry& e) { return e.handle == h && EntryLive(e); }));
    std::memset(slot, 0, sizeof *slot);
    slot->handle = h;
    slot->pid = pid;
    CopyText(slot->class_name, sizeof slot->class_name, class_name);
    CopyText(slot->title, sizeof slot->title, title);
    return h;
  });
  if (handle_ == 0) {
    // No shared table (or a full one): a handle of this process alone, never found by others.
    static std::atomic<uint32_t> local{0x7FFF0000u};
    handle_ = local.fetch_add(4);
  }
  {
    std::lock_guard lock(g_local_mutex);
    LocalWindows()[handle_] = mailbox_;
    Endpoints().insert(this);
  }
  const std::string path = SocketPath(handle_);
  sockaddr_un addr;
  if (FillAddress(addr, path)) {
    socket_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::unlink(path.c_str());
    if (socket_fd_ >= 0 && ::setsockopt(socket_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
        ::bind(socket_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      watch_ = g_unix_fd_add(socket_fd_, G_IO_IN, OnSocketReadable, mailbox_.get());
    } else if (socket_fd_ >= 0) {
      ::close(socket_fd_);
      socket_fd_ = -1;
    }
  }
}

WindowEndpoint::~WindowEndpoint() {
  std::lock_guard lock(g_local_mutex);
  Endpoints().erase(this);
  Release();
}

void WindowEndpoint::Release() {
  if (released_) return;
  released_ = true;
  LocalWindows().erase(handle_);
  std::deque<Message> left;
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->closed = true;
    left.swap(mailbox_->queue);
  }
  left.clear();  // records that never reached the window are freed here, once
  if (watch_) g_source_remove(watch_);
  watch_ = 0;
  if (socket_fd_ >= 0) {
    ::close(socket_fd_);
    ::unlink(SocketPath(handle_).c_str());
    socket_fd_ = -1;
  }
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  SharedTable::Get().WithTable(false, [&](Table* t) {
    if (!t) return 0;
    for (TableEntry& e : t->entries) {
      if (e.handle == handle_ && e.pid == pid) std::memset(&e, 0, sizeof e);
    }
    return 0;
  });
}

void WindowEndpoint::SetTitle(std::string_view title) {
  SharedTable::Get().WithTable(false, [&](Table* t) {
    if (!t) return 0;
    for (TableEntry& e : t->entries) {
      if (e.handle == handle_) CopyText(e.title, sizeof e.title, title);
    }
    return 0;
  });
}

void WindowEndpoint::SetVisible(bool visible) {
  SharedTable::Get().WithTable(false, [&](Table* t) {
    if (!t) return 0;
    for (TableEntry& e : t->entries) {
      if (e.handle == handle_) e.visible = visible ? 1 : 0;
    }
    return 0;
  });
}

}  // namespace detail

void ReleaseWindowHandles() {
  std::lock_guard lock(detail::g_local_mutex);
  for (detail::WindowEndpoint* endpoint : detail::Endpoints()) endpoint->Release();
}

bool PostMessage(WindowHandle window, uint32_t id, uint64_t wparam, int64_t lparam,
                 std::unique_ptr<PostedRecord> record) {
  if (window == 0) return false;
  std::shared_ptr<detail::WindowEndpoint::Mailbox> box;
  {
    std::lock_guard lock(detail::g_local_mutex);
    auto it = detail::LocalWindows().find(window);
    if (it != detail::LocalWindows().end()) box = it->second;
  }
  if (box) {
    Message m;
    m.id = id;
    m.wparam = wparam;
    m.lparam = lparam;
    m.record = std::move(record);
    m.sender_pid = static_cast<uint32_t>(::getpid());
    return detail::PostLocal(box, std::move(m));
  }
  if (record) return false;  // a pointer means nothing in another process
  if (!IsWindow(window)) return false;
  sockaddr_un addr;
  if (!FillAddress(addr, SocketPath(window))) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const Datagram d{kDatagramMagic, id, wparam, lparam};
  const ssize_t n = ::sendto(fd, &d, sizeof d, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                             sizeof addr);
  ::close(fd);
  return n == sizeof d;
}

bool IsWindow(WindowHandle window) {
  {
    std::lock_guard lock(detail::g_local_mutex);
    if (detail::LocalWindows().count(window)) return true;
  }
  return WindowProcessId(window).has_value();
}

std::optional<uint32_t> WindowProcessId(WindowHandle window) {
  if (window == 0) return std::nullopt;
  return SharedTable::Get().WithTable(false, [&](Table* t) -> std::optional<uint32_t> {
    if (!t) return std::nullopt;
    for (const TableEntry& e : t->entries) {
      if (e.handle == window && EntryLive(e)) return e.pid;
    }
    return std::nullopt;
  });
}

WindowHandle FindWindow(std::string_view class_name, std::optional<std::string_view> title) {
  return SharedTable::Get().WithTable(false, [&](Table* t) -> WindowHandle {
    if (!t) return 0;
    for (const TableEntry& e : t->entries) {
      if (!EntryLive(e) || class_name != FieldText(e.class_name)) continue;
      if (title && *title != FieldText(e.title)) continue;
      return e.handle;
    }
    return 0;
  });
}

}  // namespace ui
