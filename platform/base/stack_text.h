// The current call stack as text, for the few errors that carry where they were made.
#pragma once

#include <string>

namespace ql {

// One line per frame, innermost first, without the frames of this helper and the `skip` frames
// of its callers; at most 32 frames. Empty when the platform gives no stack.
std::string StackText(int skip = 0);

}  // namespace ql
