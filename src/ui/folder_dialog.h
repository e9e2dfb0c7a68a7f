// The system's folder chooser over a window of ours, run modally.
#pragma once

#include <optional>
#include <string>

namespace ui {

class Window;

// Asks the user for a folder (the window disabled meanwhile); the chosen folder as a host path, nothing
// when the user cancelled or the choice is not a local folder.
std::optional<std::string> ChooseFolder(Window& owner, const std::string& title);

}  // namespace ui
