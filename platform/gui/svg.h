// The toolkit's icon documents: the small part of SVG that our own icons are written in, parsed and
// drawn with Cairo. A document is one <svg> root in the SVG namespace with a viewBox, holding <path>
// elements with a fill colour ("#rgb" or "#rrggbb"; black when absent) and path data in the commands
// M L H V C S A Z, absolute and relative. Anything else is an error, never a guess.
#pragma once

#include <cairo.h>

#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/gui/geometry.h"

namespace ql::gui::svg {

struct Point {
  double x = 0, y = 0;
};

// One piece of an outline, in absolute coordinates. Arcs come out as cubic curves.
struct Segment {
  enum Kind { kMove, kLine, kCubic, kClose };
  Kind kind = kMove;
  Point c1, c2;  // control points, for kCubic only
  Point to;      // end point; for kClose the start of the sub-path it closes
};
using Outline = std::vector<Segment>;

// Path data ("d") into an outline; errors name the offset where the data stops making sense.
Result<Outline> ParsePathData(std::string_view d);

struct Shape {
  Outline outline;
  Color fill;
};

struct Document {
  double x = 0, y = 0, width = 0, height = 0;  // the viewBox
  std::vector<Shape> shapes;
};

Result<Document> ParseDocument(std::string_view text);

// Draws the document into the rectangle (0, 0, w, h) of cr's user space: the viewBox scaled evenly
// to fit inside and centred, each path filled with the non-zero rule.
void Draw(cairo_t* cr, const Document& doc, double w, double h);

}  // namespace ql::gui::svg
