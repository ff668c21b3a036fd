// Cutting and wrapping text to a width. The algorithms are pure functions of the text and a
// width function, so they can be checked with a fake measurer; the toolkit-bound forms that the
// widgets call live in widgets.h.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

// Measured width of a text at the size and style the caller has in mind.
using TextWidth = std::function<float(std::string_view)>;

// The text split into code points, each as its own UTF-8 string. A byte that does not start a
// well-formed sequence is kept as a character of its own, so nothing is lost or merged.
std::vector<std::string> splitChars(std::string_view s);
// Number of code points as splitChars counts them.
std::size_t charCount(std::string_view s);

// `s` when it fits in maxW (or maxW <= 0), else the longest prefix that fits together with "…".
std::string ellipsizeWith(std::string_view s, float maxW, const TextWidth& width);

// The break units of one paragraph: words, single spaces and single CJK characters.
std::vector<std::string> wrapTokens(std::string_view s);

// `s` broken at line feeds and then into lines no wider than maxW. At most maxLines lines are
// produced: a caller that shows only a few lines stops the work early.
std::vector<std::string> wrapTextWith(std::string_view s, float maxW, const TextWidth& width,
                                      std::size_t maxLines = (std::numeric_limits<std::size_t>::max)());

// `s` when it has at most `max` characters, else its head, "…" and its tail (24 keeps 16 and 7).
std::string shortenMiddle(std::string_view s, int max);

}  // namespace ui
