// Draws the skins' pictures: skin_images <output folder>. Plain shapes in the product's colours,
// made at build time so that the pictures have a source that can be changed like code.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// Output folder from the command line; main sets it before the first Picture call, which joins it
// to each file name with a slash.
std::string g_out;
// Count of pictures that could not be written; Picture increments it and main turns any nonzero
// count into exit status 1.
int g_failures = 0;

struct Rgba {
  double r, g, b, a;
};
// Unpacks a 0xAARRGGBB value with alpha in the top byte; for example 0x80FF0000 gives r 1, g 0, b
// 0 and a 128/255, about 0.5.
constexpr Rgba Hex(unsigned argb) {
  return {((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
          ((argb >> 24) & 0xFF) / 255.0};
}
constexpr Rgba kBlue = Hex(0xff0080ff), kBlueLight = Hex(0xff3399ff), kBlueDark = Hex(0xff006ad6);
constexpr Rgba kGrey = Hex(0xffe6e8eb), kGreyText = Hex(0xff8c8c8c), kBorder = Hex(0xffd9d9d9);
constexpr Rgba kWhite = Hex(0xffffffff);

void Set(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Adds a closed rounded rectangle as its own sub-path, so no line joins it to an earlier current
// point; the four quarter arcs run clockwise from the top-right corner.
void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A fresh ARGB32 surface starts fully transparent, `draw` paints on it, and the PNG goes to the
// output folder; a failed write is reported and counted, and the remaining pictures are still
// made.
void Picture(const char* name, int w, int h, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  draw(cr);
  cairo_destroy(cr);
  const std::string path = g_out + "/" + name;
  if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "skin_images: cannot write %s\n", path.c_str());
    ++g_failures;
  }
  cairo_surface_destroy(s);
}

void Button(const char* name, int w, int h, Rgba fill, Rgba border, double radius) {
  Picture(name, w, h, [=](cairo_t* cr) {
    // The half-pixel inset and the size less one put a one-pixel stroke exactly on the edge
    // pixels; for 112 by 40 the path runs from 0.5 to 111.5, so the border covers columns 0 and
    // 111 only.
    RoundRect(cr, 0.5, 0.5, w - 1, h - 1, radius);
    Set(cr, fill);
    cairo_fill_preserve(cr);
    Set(cr, border);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  });
}

// Vertical gradient that reaches the bottom colour at 45 percent of the height and stays flat
// below; at a height of 480 the blend ends at y 216.
void Background(const char* name, int w, int h, Rgba top, Rgba bottom) {
  Picture(name, w, h, [=](cairo_t* cr) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgba(p, 0, top.r, top.g, top.b, top.a);
    cairo_pattern_add_color_stop_rgba(p, 0.45, bottom.r, bottom.g, bottom.b, bottom.a);
    cairo_pattern_add_color_stop_rgba(p, 1, bottom.r, bottom.g, bottom.b, bottom.a);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
  });
}

void Stroke(cairo_t* cr, Rgba c, double width) {
  Set(cr, c);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

void Chevron(const char* name, bool up, Rgba c) {
  Picture(name, 16, 16, [=](cairo_t* cr) {
    // Up puts the tip at y 6 between ends at y 10; down swaps them, so both chevrons use the same
    // band of the 16 by 16 picture.
    const double y0 = up ? 10 : 6, y1 = up ? 6 : 10;
    cairo_move_to(cr, 4, y0);
    cairo_line_to(cr, 8, y1);
    cairo_line_to(cr, 12, y0);
    Stroke(cr, c, 1.6);
  });
}

// The product's mark: a rounded tile with a play-like triangle and a dot.
void Logo(cairo_t* cr, double x, double y, double size) {
  // The tile's gradient runs diagonally from its top-left to its bottom-right corner, and its
  // corners are 22 percent of the size.
  cairo_pattern_t* p = cairo_pattern_create_linear(x, y, x + size, y + size);
  cairo_pattern_add_color_stop_rgb(p, 0, 0.20, 0.62, 1.0);
  cairo_pattern_add_color_stop_rgb(p, 1, 0.0, 0.38, 0.86);
  RoundRect(cr, x, y, size, size, size * 0.22);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
  Set(cr, kWhite);
  // White triangle pointing right, in proportions of the size; at x 10 and size 100 its corners
  // are (46,38), (84,60) and (46,82).
  cairo_move_to(cr, x + size * 0.36, y + size * 0.28);
  cairo_line_to(cr, x + size * 0.74, y + size * 0.5);
  cairo_line_to(cr, x + size * 0.36, y + size * 0.72);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void Word(cairo_t* cr, const char* text, double x, double y, double size, Rgba c, bool bold = true) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  Set(cr, c);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text);
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted; anything else prints the usage and exits with 2 before any
  // picture is made.
  if (argc != 2) {
    std::fprintf(stderr, "usage: skin_images <output folder>\n");
    return 2;
  }
  g_out = argv[1];

  // Backgrounds.
  Background("bkg_main.png", 664, 480, Hex(0xffeaf4ff), kWhite);
  Background("bkg_custom_install.png", 664, 596, Hex(0xffeaf4ff), kWhite);
  Picture("bkg_message.png", 464, 220, [](cairo_t* cr) {
    Set(cr, kWhite);
    cairo_paint(cr);
    cairo_rectangle(cr, 0, 0, 464, 3);
    Set(cr, kBlue);
    cairo_fill(cr);
  });
  const unsigned carousel[4][2] = {
      {0xff3d8bfd, 0xffa6d1ff}, {0xff7b61ff, 0xffc9bdff}, {0xff13c2c2, 0xffa8eded}, {0xfffa8c16, 0xffffd591}};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "carousel_" + std::to_string(i) + ".png";
    const Rgba a = Hex(carousel[i][0]), b = Hex(carousel[i][1]);
    Picture(name.c_str(), 664, 355, [=](cairo_t* cr) {
      cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 664, 355);
      cairo_pattern_add_color_stop_rgb(p, 0, a.r, a.g, a.b);
      cairo_pattern_add_color_stop_rgb(p, 1, b.r, b.g, b.b);
      cairo_set_source(cr, p);
      cairo_paint(cr);
      cairo_pattern_destroy(p);
      // A device frame with app tiles: what the product does.
      RoundRect(cr, 192, 70, 280, 190, 12);
      cairo_set_source_rgba(cr, 1, 1, 1, 0.92);
      cairo_fill(cr);
      for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 4; ++c) {
          // Two rows of four 46-pixel tiles on steps of 62 and 74; they span x 216 to 448 inside
          // the frame's 192 to 472, 24 pixels in from each side.
          RoundRect(cr, 216 + c * 62, 96 + r * 74, 46, 46, 10);
          // Opacity cycles 0.35, 0.5, 0.65, 0.8 along the tiles and the picture index shifts the
          // cycle, so each carousel picture has its own pattern; for i 1, row 0, column 0 it is
          // 0.5.
          cairo_set_source_rgba(cr, a.r, a.g, a.b, 0.35 + 0.15 * ((r * 4 + c + i) % 4));
          cairo_fill(cr);
        }
      }
    });
  }

  // Marks.
  Picture("pmo.png", 120, 160, [](cairo_t* cr) {
    Logo(cr, 10, 10, 100);
    // The face and size must be set before measuring and match what Word then selects, so the
    // measured advance centres the name: x is (120 minus advance) / 2.
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 22);
    cairo_text_extents_t e;
    cairo_text_extents(cr, "Pomaro", &e);
    Word(cr, "Pomaro", (120 - e.x_advance) / 2, 146, 22, Hex(0xff1f1f1f));
  });
  Picture("pmo_title.png", 88, 16, [](cairo_t* cr) {
    Logo(cr, 0, 0, 16);
    Word(cr, "Pomaro", 21, 13, 13, Hex(0xff262626));
  });
  Picture("pmo_title_tag.png", 34, 16, [](cairo_t* cr) {
    RoundRect(cr, 0.5, 0.5, 33, 15, 3);
    Set(cr, Hex(0xffe6f2ff));
    cairo_fill(cr);
    Word(cr, "Beta", 5, 12, 10, kBlue);
  });
  Picture("pmo_logo_tag_Marlo.png", 47, 21, [](cairo_t* cr) {
    RoundRect(cr, 0.5, 0.5, 46, 20, 10);
    Set(cr, kBlue);
    cairo_fill(cr);
    Word(cr, "Marlo", 7, 15, 11, kWhite);
  });
  Picture("app_logo.png", 104, 104, [](cairo_t* cr) { Logo(cr, 2, 2, 100); });
  Picture("sdk_pmo.png", 104, 104, [](cairo_t* cr) { Logo(cr, 2, 2, 100); });

  // Small buttons.
  for (int hover = 0; hover < 2; ++hover) {
    const Rgba c = hover ? Hex(0xff262626) : Hex(0xff8c8c8c);
    Picture(hover ? "close_btn_hover.png" : "close_btn_normal.png", 16, 16, [=](cairo_t* cr) {
      // Two diagonals inside a 3.5 to 12.5 square make the cross; one Stroke draws both sub-paths.
      cairo_move_to(cr, 3.5, 3.5);
      cairo_line_to(cr, 12.5, 12.5);
      cairo_move_to(cr, 12.5, 3.5);
      cairo_line_to(cr, 3.5, 12.5);
      Stroke(cr, c, 1.5);
    });
    Picture(hover ? "minimum_btn_hover.png" : "minimum_btn_normal.png", 16, 16, [=](cairo_t* cr) {
      cairo_move_to(cr, 3, 8.5);
      cairo_line_to(cr, 13, 8.5);
      Stroke(cr, c, 1.5);
    });
  }
  Chevron("expand_down_btn_normal.png", false, kBlue);
  Chevron("expand_down_btn_hover.png", false, kBlueDark);
  Chevron("expand_up_btn_normal.png", true, kBlue);
  Chevron("expand_up_btn_hover.png", true, kBlueDark);
  Picture("carousel_enable_btn.png", 12, 12, [](cairo_t* cr) {
    // The enabled dot is opaque white with radius 3.5; the disabled one below is smaller and 45
    // percent opaque.
    cairo_arc(cr, 6, 6, 3.5, 0, 2 * M_PI);
    Set(cr, kWhite);
    cairo_fill(cr);
  });
  Picture("carousel_disable_btn.png", 12, 12, [](cairo_t* cr) {
    cairo_arc(cr, 6, 6, 3, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
    cairo_fill(cr);
  });
  Picture("normal_opt.png", 16, 16, [](cairo_t* cr) {
    // Empty checkbox with the same half-pixel inset as Button, for a crisp one-pixel border.
    RoundRect(cr, 1.5, 1.5, 13, 13, 2);
    Set(cr, kWhite);
    cairo_fill_preserve(cr);
    Set(cr, Hex(0xffbfbfbf));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  });
  Picture("select_opt.png", 16, 16, [](cairo_t* cr) {
    RoundRect(cr, 1, 1, 14, 14, 2);
    Set(cr, kBlue);
    cairo_fill(cr);
    cairo_move_to(cr, 4.5, 8);
    cairo_line_to(cr, 7, 10.5);
    cairo_line_to(cr, 11.5, 5.5);
    Stroke(cr, kWhite, 1.6);
  });
  Picture("feedback_icon.png", 17, 17, [](cairo_t* cr) {
    // The bubble outline and its tail are two sub-paths of one path, so one Stroke draws both and
    // clears the path before the dots.
    RoundRect(cr, 1.5, 2.5, 14, 10, 3);
    cairo_move_to(cr, 5, 12.5);
    cairo_line_to(cr, 5, 15.5);
    cairo_line_to(cr, 8.5, 12.5);
    Stroke(cr, kBlue, 1.3);
    for (int i = 0; i < 3; ++i) {
      cairo_arc(cr, 5.5 + i * 3, 7.5, 0.9, 0, 2 * M_PI);
      Set(cr, kBlue);
      cairo_fill(cr);
    }
  });

  // Wide buttons and fields.
  Button("main_btn_normal.png", 148, 42, kBlue, kBlue, 21);
  Button("main_btn_hover.png", 148, 42, kBlueLight, kBlueLight, 21);
  Button("main_btn_disable.png", 148, 42, kGrey, kGrey, 21);
  Button("confirm_btn_normal.png", 112, 40, kBlue, kBlue, 4);
  Button("confirm_btn_hover.png", 112, 40, kBlueLight, kBlueLight, 4);
  Button("confirm_btn_pushed.png", 112, 40, kBlueDark, kBlueDark, 4);
  Button("confirm_btn_disable.png", 112, 40, kGrey, kGrey, 4);
  Button("cancel_btn_normal.png", 112, 40, kWhite, kBorder, 4);
  Button("cancel_btn_hover.png", 112, 40, Hex(0xfff5f7fa), Hex(0xffbfbfbf), 4);
  Button("cancel_btn_pushed.png", 112, 40, Hex(0xffebedf0), Hex(0xffbfbfbf), 4);
  Button("browse_btn_normal.png", 72, 28, Hex(0xfff5f7fa), kBorder, 4);
  Button("browse_btn_hover.png", 72, 28, Hex(0xffe6f2ff), kBlueLight, 4);
  Button("custom_install_edit.png", 600, 32, Hex(0xfffafafa), kBorder, 4);
  Button("disk_label_bkg.png", 40, 22, Hex(0xffe6f2ff), Hex(0xffe6f2ff), 4);
  (void)kGreyText;
  // Exit status 1 when any picture failed to be written, 0 otherwise.
  return g_failures == 0 ? 0 : 1;
}
