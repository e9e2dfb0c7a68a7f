// The placement rules of skin containers and the reading of skins, without a display.
#include "ui/layout.h"

#include <gtest/gtest.h>

#include "ui/skin.h"

namespace ui {
namespace {

// Edges are left, top, right, bottom. A fixed size of 0 leaves that dimension to the container;
// for example, width 0 with left and right padding of 32 in a 464-wide stack gives 400.
ChildBox Box(int width, int height, Edges padding = {}) {
  ChildBox b;
  b.fixed_width = width;
  b.fixed_height = height;
  b.padding = padding;
  return b;
}

// A floating child's position is absolute left, top, right and bottom within the container, and it
// takes no space from its siblings.
ChildBox Floating(Edges position) {
  ChildBox b;
  b.floating = true;
  b.position = position;
  return b;
}

// Heights run down the stack: child 0 starts after its top padding of 16 and ends at 32. Child 1
// fills 46 from 32. Child 2 starts at 32 + 46 + 4 = 82. Child 3 is invisible and gets an empty
// Rect, and child 4 follows at 82 + 78 = 160.
TEST(Layout, VerticalStackWithPaddingFixedAndSharedSizes) {
  std::vector<ChildBox> children(5);
  children[0] = Box(16, 16, {432, 16, 16, 0});
  children[1] = {};                                              // shares what is left
  children[2] = Box(0, 78, {32, 4, 32, 0});  // full width less padding
  children[3] = Box(0, 100);
  children[3].visible = false;  // takes nothing
  children[4] = Box(0, 40, {0, 0, 0, 20});
  const auto rects = LayoutChildren(LayoutKind::kVertical, 464, 220, children);
  EXPECT_EQ(rects[0], (Rect{432, 16, 16, 16}));
  // Left over: 220 - (16+16) - (4+78) - (40+20) = 46.
  EXPECT_EQ(rects[1], (Rect{0, 32, 464, 46}));
  EXPECT_EQ(rects[2], (Rect{32, 82, 400, 78}));
  EXPECT_EQ(rects[3], Rect{});
  EXPECT_EQ(rects[4], (Rect{0, 160, 464, 40}));
}

// Along the row, child 0 is at 305 to 317 and child 1 is at 317 + 1 = 318 to 330. The floating
// child is skipped, so child 3 starts at 330 and takes 664 - 330 = 334 and the full 32 height.
TEST(Layout, HorizontalRowAndFloatingChildren) {
  std::vector<ChildBox> children(4);
  children[0] = Box(12, 12, {305, 0, 0, 0});
  children[1] = Box(12, 12, {1, 0, 0, 0});
  children[2] = Floating({558, 2, 630, 30});
  children[3] = {};  // two adjustable children would share; one takes the rest
  const auto rects = LayoutChildren(LayoutKind::kHorizontal, 664, 32, children);
  EXPECT_EQ(rects[0], (Rect{305, 0, 12, 12}));
  EXPECT_EQ(rects[1], (Rect{318, 0, 12, 12}));
  EXPECT_EQ(rects[2], (Rect{558, 2, 72, 28}));
  EXPECT_EQ(rects[3], (Rect{330, 0, 334, 32}));
}

// A fixed child of 300 in a 200-high stack is not shrunk; the shared child gets a height of 0 and
// is still placed after it, at y = 300.
TEST(Layout, OverfullStackGivesSharedChildrenNothing) {
  std::vector<ChildBox> children(2);
  children[0] = Box(0, 300);
  children[1] = {};
  const auto rects = LayoutChildren(LayoutKind::kVertical, 100, 200, children);
  EXPECT_EQ(rects[1].height, 0);
  EXPECT_EQ(rects[1].y, 300);
}

// A colour is accepted with a '#' or '0x' prefix or with none. Six hex digits get an opaque ff
// alpha, while five digits, non-hex digits or an empty text give nullopt. ParseEdges fills missing
// values with 0.
TEST(Skin, AttributeValues) {
  struct Case {
    const char* text;
    std::optional<uint32_t> color;
  } cases[] = {{"#ff333333", 0xff333333u}, {"0xff262626", 0xff262626u}, {"ff4d4d4d", 0xff4d4d4du},
               {"#858585", 0xff858585u},   {"#12345", std::nullopt},    {"#gg000000", std::nullopt},
               {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseColor(c.text), c.color) << c.text;
  EXPECT_EQ(ParseEdges("258,24,0,0"), (Edges{258, 24, 0, 0}));
  EXPECT_EQ(ParseEdges("64,0"), (Edges{64, 0, 0, 0}));
  EXPECT_EQ(ParseEdges(""), Edges{});
}

// The width and height come from size, and caption_height from the fourth caption value. Fonts are
// kept in file order, and root is the single top-level layout.
TEST(Skin, ParsesWindowFontsAndTree) {
  const char* xml = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="464,220" caption="0,0,0,32" roundcorner="4,4" shadowsize="2" shadowcolor="#ff333333" bkimage="img/b.png">
  <Font id="0" name="微软雅黑" size="24"/>
  <Font id="2" name="微软雅黑" size="18" bold="true"/>
  <VerticalLayout name="root">
    <Button name="close_btn" width="16" height="16" padding="432,16,16,0"/>
    <HorizontalLayout height="40"><Label name="t" text="加频道反馈"/></HorizontalLayout>
  </VerticalLayout>
</Window>)";
  auto spec = ParseSkin(xml);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->width, 464);
  EXPECT_EQ(spec->height, 220);
  EXPECT_EQ(spec->caption_height, 32);
  EXPECT_EQ(spec->corner_radius, 4);
  EXPECT_EQ(spec->shadow_color, 0xff333333u);
  ASSERT_EQ(spec->fonts.size(), 2u);
  EXPECT_TRUE(spec->fonts[1].bold);
  EXPECT_EQ(spec->root.kind, ControlKind::kVertical);
  ASSERT_EQ(spec->root.children.size(), 2u);
  EXPECT_EQ(spec->root.children[1].children[0].Get("text"), "加频道反馈");

  // Each of these must fail: an unknown element, whose name appears in the error, a Window without
  // a size, two top-level layouts and text that is not XML.
  std::string error;
  EXPECT_FALSE(ParseSkin("<Window size=\"10,10\"><Spinner/></Window>", &error));
  EXPECT_NE(error.find("Spinner"), std::string::npos);
  EXPECT_FALSE(ParseSkin("<Window><VerticalLayout/></Window>", &error));  // no size
  EXPECT_FALSE(ParseSkin("<Window size=\"1,1\"><VerticalLayout/><VerticalLayout/></Window>", &error));
  EXPECT_FALSE(ParseSkin("not xml", &error));
}

}  // namespace
}  // namespace ui
