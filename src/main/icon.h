// The application's icon, a PNG built into the program.
#pragma once

#include <string_view>

namespace quayline {

std::string_view IconPNG();

}  // namespace quayline
