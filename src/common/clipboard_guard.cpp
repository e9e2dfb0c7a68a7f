/*
 * The exception keeps its own copy of the message, null taken as empty; the guard's destructor
 * closes only when `opened` is set and a close step exists, then frees what is left in `pending`.
 */
#include "common/clipboard_guard.h"

namespace base::clipboard {

ClipboardException::ClipboardException(const char* message, int error_code)
    : message_(message ? message : ""), error_code_(error_code) {}

const char* ClipboardException::what() const noexcept { return message_.c_str(); }

}  // namespace base::clipboard

ClipboardGuard::ClipboardGuard(std::function<void()> close_clipboard) : close_(std::move(close_clipboard)) {}

ClipboardGuard::~ClipboardGuard() {
  if (opened && close_) close_();
  pending.reset();
}
