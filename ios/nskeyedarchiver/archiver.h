// Apple keyed archives (NSKeyedArchiver object graphs) to and from dynamic values.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "ios/nskeyedarchiver/classes.h"
#include "ios/nskeyedarchiver/value.h"
#include "platform/base/error.h"

namespace ios::nskeyedarchiver {

inline constexpr uint64_t versionValue = 100000;

// The archive of `object` as a binary property list (every DTX payload and archived argument).
// Fails with "NSKeyedArchiver Unsupported object: '%s' of type:%s" for a value that has no
// encoding anywhere in it.
ql::Result<Bytes> ArchiveBin(const Value& object);
// The same archive as an XML property list without indentation (the configuration file).
ql::Result<std::string> ArchiveXML(const Value& object);

// The root objects of a keyed archive in either property-list form, in order. Structural faults
// fail with "Unarchive: <what>\n<where>"; no objects are returned with an error.
ql::Result<List> Unarchive(std::span<const uint8_t> data);

}  // namespace ios::nskeyedarchiver
