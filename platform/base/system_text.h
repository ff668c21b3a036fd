// The system's own text for a Windows error code (GetLastError and the like).
#pragma once

#ifdef _WIN32
#include <string>

namespace ql {

// Without its line end and closing full stop; "error N" when the system has no text for it.
std::string SystemErrorText(unsigned long code);

}  // namespace ql
#endif
