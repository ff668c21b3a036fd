/*
 * Turns a device's product type into the name shown for it, by one exact, case-sensitive lookup in
 * a constant table. resolveModel falls back in order from the table's name to the raw product type
 * to a fixed placeholder, so its caller gets a non-empty string even for a model the table lacks.
 * Keys and values are views of string literals, which live as long as the program, so no text is
 * copied until an answer is returned.
 */
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/device/device.h"

namespace device {
namespace {

// Apple product type to marketing name; built before any task starts, read-only afterwards.
const std::unordered_map<std::string_view, std::string_view> productTypeToModel = {
    {"iPhone8,1", "iPhone 6s"},        {"iPhone8,2", "iPhone 6s Plus"},    {"iPhone8,4", "iPhone SE"},
    {"iPhone9,1", "iPhone 7"},         {"iPhone9,2", "iPhone 7 Plus"},     {"iPhone9,3", "iPhone 7"},
    {"iPhone9,4", "iPhone 7 Plus"},    {"iPhone10,1", "iPhone 8"},         {"iPhone10,2", "iPhone 8 Plus"},
    {"iPhone10,3", "iPhone X"},        {"iPhone10,4", "iPhone 8"},         {"iPhone10,5", "iPhone 8 Plus"},
    {"iPhone10,6", "iPhone X"},        {"iPhone11,2", "iPhone XS"},        {"iPhone11,4", "iPhone XS Max"},
    {"iPhone11,6", "iPhone XS Max"},   {"iPhone11,8", "iPhone XR"},        {"iPhone12,1", "iPhone 11"},
    {"iPhone12,3", "iPhone 11 Pro"},   {"iPhone12,5", "iPhone 11 Pro Max"}, {"iPhone12,8", "iPhone SE 2"},
    {"iPhone13,1", "iPhone 12 mini"},  {"iPhone13,2", "iPhone 12"},        {"iPhone13,3", "iPhone 12 Pro"},
    {"iPhone13,4", "iPhone 12 Pro Max"}, {"iPhone14,2", "iPhone 13 Pro"},  {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,4", "iPhone 13 mini"},  {"iPhone14,5", "iPhone 13"},        {"iPhone14,6", "iPhone SE 3"},
    {"iPhone14,7", "iPhone 14"},       {"iPhone14,8", "iPhone 14 Plus"},   {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"}, {"iPhone15,4", "iPhone 15"},      {"iPhone15,5", "iPhone 15 Plus"},
    {"iPhone16,1", "iPhone 15 Pro"},   {"iPhone16,2", "iPhone 15 Pro Max"}, {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"}, {"iPhone17,3", "iPhone 16"},      {"iPhone17,4", "iPhone 16 Plus"},
    {"iPad6,11", "iPad 5"},            {"iPad6,12", "iPad 5"},             {"iPad7,5", "iPad 6"},
    {"iPad7,6", "iPad 6"},             {"iPad7,11", "iPad 7"},             {"iPad7,12", "iPad 7"},
    {"iPad11,6", "iPad 8"},            {"iPad11,7", "iPad 8"},             {"iPad12,1", "iPad 9"},
    {"iPad12,2", "iPad 9"},            {"iPad13,18", "iPad 10"},           {"iPad13,19", "iPad 10"},
};

}  // namespace

// The key must match whole, comma included: "iPhone14,5" gives "iPhone 13", while "iPhone14" finds
// nothing and comes back as it was given.
std::string resolveModel(std::string_view productType) {
  if (auto it = productTypeToModel.find(productType); it != productTypeToModel.end()) return std::string(it->second);
  if (!productType.empty()) return std::string(productType);
  return "未知型号";
}

// Counts product types, not names: "iPhone10,3" and "iPhone10,6" both read "iPhone X" yet count as
// two. A key listed twice would count once, as the map keeps one entry per key.
size_t modelTableSize() { return productTypeToModel.size(); }

}  // namespace device
