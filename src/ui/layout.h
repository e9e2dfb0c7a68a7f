// Placement of a container's children, by the rules the skins are written for: a vertical or
// horizontal layout stacks its visible children in tree order, each with its padding (left, top,
// right, bottom) around it; a child with a fixed size along the stacking direction takes it, the
// others share what is left equally; across the direction a child takes its fixed size, else the
// container's size less its padding. A floating child ignores the stack and sits at its position,
// relative to the container's top left corner. Pure arithmetic, shared by the drawing code and tests.
#pragma once

#include <vector>

namespace ui {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Edges {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Edges&) const = default;
};

enum class LayoutKind { kVertical, kHorizontal };

struct ChildBox {
  bool visible = true;
  int fixed_width = 0;   // 0: not fixed
  int fixed_height = 0;  // 0: not fixed
  Edges padding;
  bool floating = false;
  Edges position;  // floating: left, top, right, bottom relative to the container
};

// Rectangles of the children inside a container of `width` x `height`, in the container's
// coordinates; hidden children get an empty rectangle.
std::vector<Rect> LayoutChildren(LayoutKind kind, int width, int height, const std::vector<ChildBox>& children);

}  // namespace ui
