/*
 * Works in two passes over the children. The first totals the paddings and fixed sizes along the
 * stacking direction and counts the unfixed children. The second gives each unfixed child an equal
 * share of the remainder and advances a running position past each child's padding and size.
 */
#include "ui/layout.h"

#include <algorithm>

namespace ui {

std::vector<Rect> LayoutChildren(LayoutKind kind, int width, int height, const std::vector<ChildBox>& children) {
  const bool vertical = kind == LayoutKind::kVertical;
  const int along = vertical ? height : width;
  int fixed = 0;
  int adjustable = 0;
  for (const ChildBox& c : children) {
    // Hidden and floating children take no room in the stack, so they add nothing to the totals.
    if (!c.visible || c.floating) continue;
    const int size = vertical ? c.fixed_height : c.fixed_width;
    fixed += vertical ? c.padding.top + c.padding.bottom : c.padding.left + c.padding.right;
    if (size > 0) {
      fixed += size;
    } else {
      ++adjustable;
    }
  }
  // Example: a vertical container of height 100 with a child of fixed height 20 and top padding 5,
  // plus two unfixed children, gives fixed=25, adjustable=2, share=75/2=37; the odd pixel is lost
  // to integer division, and an overfull stack gives a share of 0.
  const int share = adjustable > 0 ? std::max(0, along - fixed) / adjustable : 0;

  // Sized to the input so indices match; hidden children keep the default empty `Rect` at their
  // index.
  std::vector<Rect> out(children.size());
  int pos = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const ChildBox& c = children[i];
    if (!c.visible) continue;
    if (c.floating) {
      // A floating child without a fixed size takes its width and height from its position's
      // edges.
      const int w = c.fixed_width > 0 ? c.fixed_width : c.position.right - c.position.left;
      const int h = c.fixed_height > 0 ? c.fixed_height : c.position.bottom - c.position.top;
      out[i] = Rect{c.position.left, c.position.top, std::max(0, w), std::max(0, h)};
      continue;
    }
    if (vertical) {
      const int h = c.fixed_height > 0 ? c.fixed_height : share;
      const int w = c.fixed_width > 0 ? c.fixed_width : width - c.padding.left - c.padding.right;
      out[i] = Rect{c.padding.left, pos + c.padding.top, std::max(0, w), std::max(0, h)};
      pos += c.padding.top + h + c.padding.bottom;
    } else {
      const int w = c.fixed_width > 0 ? c.fixed_width : share;
      const int h = c.fixed_height > 0 ? c.fixed_height : height - c.padding.top - c.padding.bottom;
      out[i] = Rect{pos + c.padding.left, c.padding.top, std::max(0, w), std::max(0, h)};
      pos += c.padding.left + w + c.padding.right;
    }
  }
  return out;
}

}  // namespace ui
