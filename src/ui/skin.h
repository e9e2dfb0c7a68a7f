// Skins: a window's layout in the project's small XML dialect, and the resources (layouts, pictures)
// that the skins name, read from the program's embedded archive or from a folder.
//
//   <Window size="464,220" caption="0,0,0,32" roundcorner="4,4" shadowsize="2" shadowcolor="#ff333333"
//           bkimage="img/bkg_message.png">
//     <Font id="0" name="微软雅黑" size="24" bold="false"/>
//     <VerticalLayout name="..."> <Button name="close_btn" width="16" height="16" padding="432,16,16,0"
//       normalimage="img/x.png" hotimage="..." pushedimage="..." disabledimage="..."/> ... </VerticalLayout>
//   </Window>
//
// Elements: VerticalLayout, HorizontalLayout, Control (an empty box), Label, Button, Option, Progress,
// Edit. Attributes common to all: name, width, height, padding, float + pos, visible, enabled, text,
// textcolor, disabledtextcolor, font, align ("left", "center", "right"), valign ("top", "vcenter"),
// wordwrap, textpadding, bkimage, bkcolor. Buttons add normalimage, hotimage, pushedimage,
// disabledimage; options add selected, normalimage, selectedimage; progress bars min, max, value,
// foreimage, forecolor, rounded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/layout.h"

namespace ui {

enum class ControlKind { kVertical, kHorizontal, kControl, kLabel, kButton, kOption, kProgress, kEdit };

struct FontSpec {
  int id = 0;
  std::string family;
  int size = 12;  // pixels
  bool bold = false;
};

struct ControlSpec {
  ControlKind kind = ControlKind::kControl;
  std::map<std::string, std::string> attributes;
  std::vector<ControlSpec> children;

  std::string Get(std::string_view key, std::string_view fallback = {}) const;
};

struct WindowSpec {
  int width = 0, height = 0;
  int max_width = 0, max_height = 0;
  int caption_height = 0;
  int corner_radius = 0;
  int shadow_size = 0;
  uint32_t shadow_color = 0;
  std::string bkimage;
  std::vector<FontSpec> fonts;
  ControlSpec root;  // the one layout below <Window>
};

// Parses a skin; no value (and `error` set) when the text is not a skin.
std::optional<WindowSpec> ParseSkin(std::string_view xml, std::string* error = nullptr);

// Attribute values.
std::optional<uint32_t> ParseColor(std::string_view text);  // #AARRGGBB, 0xAARRGGBB, AARRGGBB, #RRGGBB
Edges ParseEdges(std::string_view text);                      // "l,t,r,b"; missing parts are 0
bool ParseBool(std::string_view text, bool fallback = false);
int ParseInt(std::string_view text, int fallback = 0);

// The resources of the windows. Names are skin-relative ("img/bkg_main.png"); an archive entry is
// found ignoring case. A name that is an absolute path (a Windows path of the prefix or a host path)
// is read from the disk instead. Thread-safe.
class Resources {
 public:
  // The program's skin archive (a ZIP held in memory); false, and no archive, when it cannot be read.
  static bool SetArchive(std::span<const uint8_t> zip);
  // A folder searched after the archive (the executable's folder).
  static void SetFolder(std::string host_folder);
  static void Clear();

  static bool IsArchiveOpen();
  static bool HasEntry(std::string_view name);
  static std::optional<std::string> Read(std::string_view name);
};

}  // namespace ui
