/*
 * Works out the program's folders at start-up and loads and saves the operator's settings as JSON.
 * NewDefaultConfig fixes AppDir, from which the settings path follows, so it has to be set before
 * loading or saving. Loading falls back to default values instead of reporting an error, while
 * saving encodes the whole file and replaces it under one process-wide lock.
 */
#include "src/config/config.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include "platform/base/utf8_path.h"
#include "platform/files/files.h"

namespace fs = std::filesystem;

namespace config {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

// One save at a time in this process.
std::mutex& SaveLock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string Config::settingsPath() const { return ql::PathToUtf8(ql::PathFromUtf8(AppDir) / "settings.json"); }

// Values equal to their defaults are left out, so default settings encode as "{}" and load back
// unchanged.
std::string EncodeSettings(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.CertDirectory.empty()) j["certDirectory"] = s.CertDirectory;
  if (!s.IPADirectory.empty()) j["ipaDirectory"] = s.IPADirectory;
  if (s.SkipSigning) j["skipSigning"] = true;
  // Bytes that are not UTF-8 become U+FFFD rather than failing the save.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Settings Config::LoadSettings() const {
  Settings s;
  std::ifstream in(ql::PathFromUtf8(settingsPath()), std::ios::binary);
  if (!in) return s;
  std::stringstream buf;
  buf << in.rdbuf();
  // With exceptions turned off, malformed or empty text yields a discarded value, and the defaults
  // are returned.
  auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return s;
  // Keys match without regard to case; values of another type are skipped.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    // The parsed object iterates in byte order of its keys. If both "CertDirectory" and
    // "certDirectory" are present, the second comes later and wins.
    if (EqualFold(key, "certDirectory") && it->is_string()) s.CertDirectory = it->get<std::string>();
    else if (EqualFold(key, "ipaDirectory") && it->is_string()) s.IPADirectory = it->get<std::string>();
    else if (EqualFold(key, "skipSigning") && it->is_boolean()) s.SkipSigning = it->get<bool>();
  }
  return s;
}

ql::Status WriteFileReplacing(const std::string& path, const std::string& bytes) {
  return ql::files::WriteFileReplacing(path, bytes);
}

ql::Status Config::SaveSettings(const Settings& settings) const {
  const std::string bytes = EncodeSettings(settings);
  // Encoding needs no lock; only the file replacement is serialised, so of two saves the later one
  // to get the lock stands whole.
  std::lock_guard<std::mutex> lock(SaveLock());
  return WriteFileReplacing(settingsPath(), bytes);
}

void MakeDataFolders(const Config& config) {
  // A folder the operator restricted stays as it is; only missing ones are made.
  for (const std::string& dir : {config.IPAsDir, config.ImagesDir}) (void)ql::files::MakeFolders(dir);
}

std::shared_ptr<Config> NewDefaultConfig() {
  auto c = std::make_shared<Config>();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  fs::path appDir;
  if (std::string exe = detail::ExecutablePath(); !exe.empty()) appDir = ql::PathFromUtf8(exe).parent_path();
  // Without an executable path both candidates below are the same, and ZsignPlaces gets one entry.
  if (appDir.empty()) appDir = cwd;
  c->AppDir = ql::PathToUtf8(appDir);
  const fs::path besideProgram = appDir / "lib" / "zsign.exe";
  const fs::path inWorkingFolder = cwd / "lib" / "zsign.exe";
  c->ZsignPlaces.push_back(ql::PathToUtf8(besideProgram));
  // Compares the paths as text, without touching the disk. A program in /opt/app started from
  // /home/u gets /opt/app/lib/zsign.exe first, then /home/u/lib/zsign.exe.
  if (inWorkingFolder.lexically_normal() != besideProgram.lexically_normal())
    c->ZsignPlaces.push_back(ql::PathToUtf8(inWorkingFolder));
  c->ZsignPath = ql::PathToUtf8(besideProgram);
  // Only "does not exist" moves it; any other answer keeps the path.
  if (!fs::exists(besideProgram, ec) && !ec) c->ZsignPath = ql::PathToUtf8(inWorkingFolder);
  c->ImagesDir = ql::PathToUtf8(appDir / "images");
  c->IPAsDir = ql::PathToUtf8(appDir / "ipas");
  return c;
}

}  // namespace config
