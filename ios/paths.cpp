#include "ios/paths.h"

#include <filesystem>
#include <system_error>

namespace ios {

ql::Result<bool> PathExists(std::string_view path) {
  std::error_code ec;
  auto st = std::filesystem::status(std::filesystem::path(std::string(path)), ec);
  // Only "no such file" means absent: a path through a file (ENOTDIR) or a denied folder is an error.
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (!ec) return st.type() != std::filesystem::file_type::not_found;
  return ql::Fail(ql::Errorf("stat {}: {}", path, ec.message()));
}

std::string FixWindowsPaths(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  auto at = s.find(":/");
  if (at == std::string::npos) return s;
  std::string rest = s.substr(at + 2);
  auto next = rest.find(":/");
  return next == std::string::npos ? rest : rest.substr(0, next);
}

}  // namespace ios
