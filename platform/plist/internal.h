// Helpers shared by the XML and binary forms (not part of the module's interface).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.h"

namespace ql::plist::internal {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the wire forms.
inline constexpr double kAppleEpoch = 978307200.0;

void Base64Encode(std::string& out, const uint8_t* data, size_t n);
// Whitespace is skipped; padding is optional. False on any other character or a bad length.
bool Base64Decode(std::string_view text, Bytes& out);

// "2006-01-02T15:04:05Z" (whole seconds, clamped to years 1 to 9999).
void AppendISODate(std::string& out, double unixSeconds);
// Reads that form (with optional fractional seconds); nullopt when malformed.
std::optional<double> ParseISODate(std::string_view text);

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t& y, unsigned& m, unsigned& d);

// Decodes one UTF-8 sequence at p (n bytes available). Returns the code point and sets len, or
// returns -1 (len = 1) for a malformed, overlong or surrogate sequence.
int32_t DecodeUtf8(const uint8_t* p, size_t n, size_t& len);
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace ql::plist::internal
