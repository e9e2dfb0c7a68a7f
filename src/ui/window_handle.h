// Window handles and posted messages, within the process and between the product's processes.
//
// Every window gets a handle when it is created, unique across the processes of one prefix session
// for a long time, and an entry in a table in the layer's named shared memory (its class name, title
// and process), so that `FindWindow` sees the windows of other processes. A message posted to a
// handle is queued and handled later on the UI thread of the window's process, in posting order:
// within the process through the window's queue on the main loop, across processes through a datagram
// socket of the window in the layer's object folder, which tells the receiver the sender's process id.
// Posting to a handle whose window is gone fails harmlessly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ui {

using WindowHandle = uint32_t;

// Window messages that the layer itself handles; the product's own start at 0x0400.
inline constexpr uint32_t kMsgActivate = 0x0006;  // bring the window to the front
inline constexpr uint32_t kMsgClose = 0x0010;     // close request; wparam is the result
inline constexpr uint32_t kMsgUser = 0x0400;

// A heap record posted with a message. Within one process only; the UI thread frees it after the
// window has handled the message, or when the post fails, or when the window is gone first.
struct PostedRecord {
  virtual ~PostedRecord() = default;
};
template <typename T>
struct Posted : PostedRecord {
  explicit Posted(T v) : value(std::move(v)) {}
  T value;
};

struct Message {
  uint32_t id = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
  std::unique_ptr<PostedRecord> record;
  uint32_t sender_pid = 0;  // the posting process (this one for local posts)
};

// Posts a message; false when no window has that handle (a record is then freed at once), or when a
// record is posted to another process's window.
bool PostMessage(WindowHandle window, uint32_t id, uint64_t wparam = 0, int64_t lparam = 0,
                 std::unique_ptr<PostedRecord> record = nullptr);
bool IsWindow(WindowHandle window);
// The first live window of that class (and, when given, that title); 0 when there is none.
WindowHandle FindWindow(std::string_view class_name, std::optional<std::string_view> title = std::nullopt);
std::optional<uint32_t> WindowProcessId(WindowHandle window);

// Releases the handles of every window of this process as their destruction would (their sockets
// leave the object folder, their entries the shared table; posts to them fail from then on), for a
// process that ends without destroying its windows: the display is gone, or the process ends at once.
// The windows themselves stay as they are. Any thread.
void ReleaseWindowHandles();

// How many times this process loses the shared window table to another process that cuts it short
// before it stops opening the table again (it is opened again at most once a second until then). Three
// lets a process ride out a cut or two by a peer that went wrong once; a table cut more often than
// that is being cut on purpose, and the windows work without it: a new window gets a handle of its
// process alone, a look-up finds nothing.
inline constexpr int kWindowTableLossLimit = 3;

namespace detail {

// The window side: registration on the UI thread. `deliver` runs on the UI thread for every message.
class WindowEndpoint {
 public:
  WindowEndpoint(std::string class_name, std::string title, std::function<void(Message&&)> deliver);
  ~WindowEndpoint();
  WindowEndpoint(const WindowEndpoint&) = delete;
  WindowEndpoint& operator=(const WindowEndpoint&) = delete;

  WindowHandle handle() const { return handle_; }
  void SetTitle(std::string_view title);
  void SetVisible(bool visible);
  // Closes the queue and the socket and leaves the shared table; once (with the endpoints' lock held).
  void Release();

  struct Mailbox;

 private:
  WindowHandle handle_ = 0;
  bool released_ = false;  // guarded by the endpoints' lock
  std::shared_ptr<Mailbox> mailbox_;
  int socket_fd_ = -1;
  unsigned watch_ = 0;
};

}  // namespace detail
}  // namespace ui
