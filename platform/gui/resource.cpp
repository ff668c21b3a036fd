/*
 * Builds shared read-only resources that hold their own copy of the content, and sniffs for SVG by
 * the first significant character.
 */
#include "platform/gui/resource.h"

namespace ql::gui {

ResourcePtr NewStaticResource(std::string name, std::string_view content) {
  return std::make_shared<const Resource>(Resource{std::move(name), std::string(content)});
}

ResourcePtr NewStaticResource(std::string name, const std::vector<uint8_t>& content) {
  // The length is passed along, so zero bytes in binary content are kept.
  return std::make_shared<const Resource>(
      Resource{std::move(name), std::string(reinterpret_cast<const char*>(content.data()), content.size())});
}

bool IsSVG(const Resource& res) {
  std::string_view s = res.content;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  return !s.empty() && s.front() == '<';
}

}  // namespace ql::gui
