// OPACK, Apple's compact binary form, for the one shape the host sends: a flat dictionary of
// short texts and byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/error.h"

namespace ios::opack {

using ql::Bytes;

// A dictionary value: a text or a byte string. std::monostate is an absent value, which cannot be
// encoded.
using Value = std::variant<std::monostate, std::string, Bytes>;

// Entries are encoded in this order.
using Dict = std::vector<std::pair<std::string, Value>>;

// The whole encoding, or an error and no bytes. At most 15 entries; keys and values shorter than
// 256 bytes.
ql::Result<Bytes> Encode(const Dict& dict);

}  // namespace ios::opack
