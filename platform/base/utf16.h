// UTF-8 <-> UTF-16, for the Windows interfaces (which speak UTF-16) and for tests of them that
// run anywhere.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ql {

// Fails on bytes that are not UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut
// sequences), naming the offset of the first bad byte.
Result<std::u16string> Utf8ToUtf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD, so any UTF-16 (a Windows file name, say) has a text.
std::string Utf16ToUtf8(std::u16string_view text);

#ifdef _WIN32
// The same with the Windows wide type (16-bit there).
Result<std::wstring> Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
#endif

}  // namespace ql
