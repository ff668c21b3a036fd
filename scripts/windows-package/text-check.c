/* The window's text stack in the Windows package, on its own: fontconfig finds a font through the
 * package's fonts.conf, Pango lays out Chinese and Latin text with it over HarfBuzz and FreeType,
 * and Cairo draws it into an image surface written as a PNG.
 *
 *   text-check OUT.png
 *
 * Prints the configuration file fontconfig read, the font of each run of text; fails when a glyph
 * is missing, the font map is not fontconfig's, nothing was drawn, or the PNG cannot be written. */
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static const char kText[] = "\xe6\xbf\x80\xe6\xb4\xbb Activate"; /* 激活 Activate */

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: text-check OUT.png\n");
    return 2;
  }
#ifdef _WIN32
  /* As the program does: Pango's Win32 back end would not ask fontconfig. */
  _putenv_s("PANGOCAIRO_BACKEND", "fc");
#endif
  if (!FcInit()) {
    fprintf(stderr, "fontconfig did not start\n");
    return 1;
  }
  FcChar8* conf = FcConfigGetFilename(NULL, NULL);
  printf("fonts.conf: %s\n", conf ? (const char*)conf : "(none)");
  FcStrFree(conf);
  FcStrList* caches = FcConfigGetCacheDirs(NULL);
  for (FcChar8* d; caches && (d = FcStrListNext(caches));) printf("cache folder: %s\n", (const char*)d);
  FcStrListDone(caches);

  PangoFontMap* map = pango_cairo_font_map_new();
  if (!PANGO_IS_FC_FONT_MAP(map)) {
    fprintf(stderr, "the Cairo font map is %s, not fontconfig's\n", G_OBJECT_TYPE_NAME(map));
    return 1;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 480, 96);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  PangoContext* context = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font =
      pango_font_description_from_string("DejaVu Sans,WenQuanYi Micro Hei,Noto Sans CJK SC,sans-serif 36px");
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, kText, -1);
  int failed = 0;
  if (pango_layout_get_unknown_glyphs_count(layout) != 0) {
    fprintf(stderr, "%d glyphs without a font\n", pango_layout_get_unknown_glyphs_count(layout));
    failed = 1;
  }
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    if (!run) continue;
    if (!run->item->analysis.font) {
      printf("run \"%.*s\": no font\n", run->item->length, kText + run->item->offset);
      continue;
    }
    PangoFontDescription* d = pango_font_describe(run->item->analysis.font);
    char* name = pango_font_description_to_string(d);
    printf("run \"%.*s\": %s\n", run->item->length, kText + run->item->offset, name);
    g_free(name);
    pango_font_description_free(d);
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);

  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_move_to(cr, 16, 16);
  pango_cairo_show_layout(cr, layout);
  cairo_surface_flush(surface);
  /* Ink on the page: a font found but not drawn leaves it white. */
  const unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface), inked = 0;
  for (int y = 0; y < cairo_image_surface_get_height(surface); y++)
    for (int x = 0; x < cairo_image_surface_get_width(surface); x++)
      if ((((const uint32_t*)(data + y * stride))[x] & 0xff) < 0x80) inked++;
  printf("dark pixels: %d\n", inked);
  if (inked < 500) {
    fprintf(stderr, "the text left almost no ink\n");
    failed = 1;
  }
  cairo_status_t st = cairo_surface_write_to_png(surface, argv[1]);
  if (st != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "%s: %s\n", argv[1], cairo_status_to_string(st));
    failed = 1;
  }
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
  g_object_unref(map);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return failed;
}
