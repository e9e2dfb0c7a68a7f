// The clipboard's exception and scope-guard types.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace base::clipboard {

// A failed clipboard step: its name and the system error code.
struct ClipboardException : std::exception {
  ClipboardException(const char* message, int error_code);
  const char* what() const noexcept override;
  int error_code() const { return error_code_; }

 private:
  std::string message_;
  int error_code_;
};

}  // namespace base::clipboard

// Scope guard of one clipboard operation: closes the clipboard when it was opened (through the
// closing step the clipboard code gives it), then frees memory allocated for the clipboard that was
// not handed over. Memory that the clipboard took must be taken out with `TakePending` first.
class ClipboardGuard {
 public:
  explicit ClipboardGuard(std::function<void()> close_clipboard);
  ~ClipboardGuard();
  ClipboardGuard(const ClipboardGuard&) = delete;
  ClipboardGuard& operator=(const ClipboardGuard&) = delete;

  bool opened = false;
  std::unique_ptr<std::string> pending;
  std::unique_ptr<std::string> TakePending() { return std::move(pending); }

 private:
  std::function<void()> close_;
};
