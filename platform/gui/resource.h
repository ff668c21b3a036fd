// In-memory resources: a name and the bytes of an SVG or PNG document (or anything else).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ql::gui {

struct Resource {
  std::string name;     // also the key of the image cache: different content needs a different name
  std::string content;  // raw bytes
};
using ResourcePtr = std::shared_ptr<const Resource>;

ResourcePtr NewStaticResource(std::string name, std::string_view content);
ResourcePtr NewStaticResource(std::string name, const std::vector<uint8_t>& content);

// True when the content looks like an SVG document (an '<' start after optional white space / BOM)
// rather than PNG.
bool IsSVG(const Resource& res);

}  // namespace ql::gui
