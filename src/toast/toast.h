// Desktop notifications of two lines (the install tips at the start of a run), through the desktop's
// notification service on the session bus. Without a session bus or a notification service every call
// logs and shows nothing; the run goes on.
#pragma once

#include <string_view>

// Shows one notification; callable from any thread; does not wait for it.
void ShowToast(std::string_view first_line, std::string_view second_line);

namespace system_toast {
// Whether the service was reached at the first call (false before any call).
bool ToastsAvailable();
}  // namespace system_toast
