// The application's fixed configuration (where its folders and the signing tool are) and the
// small settings file that remembers the operator's choices between runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace config {

// What the operator chose last time.
struct Settings {
  std::string CertDirectory;  // "certDirectory"
  std::string IPADirectory;   // "ipaDirectory"
  bool SkipSigning = false;   // "skipSigning"

  bool operator==(const Settings&) const = default;
};

// Made once at start-up; read-only afterwards.
struct Config {
  // The first of ZsignPlaces that was there at start, else the last of them. Signing looks at
  // every place anew (ZsignPlaces), so a tool put in place since start is found.
  std::string ZsignPath;
  std::string ImagesDir;
  std::string CertDirectory;
  std::string SelectedIPA;
  std::string IPAsDir;
  std::string AppDir;
  // Where the signing tool is looked for, in order: lib/zsign.exe beside the program, then under
  // the working folder (once when the two folders are one).
  std::vector<std::string> ZsignPlaces;

  // AppDir joined with "settings.json".
  std::string settingsPath() const;
  // Empty settings when the file cannot be read; what decodes of a broken file is kept.
  Settings LoadSettings() const;
  // Writes the whole file: to a temporary file in the same folder, renamed into place, one save at
  // a time, so a crash or two saves at once never leave a broken file.
  ql::Status SaveSettings(const Settings& settings) const;
};

// AppDir = the executable's folder (else the working folder); the signing tool lib/zsign.exe
// beside the program, or under the working folder when it is not there (ZsignPlaces).
std::shared_ptr<Config> NewDefaultConfig();

// The exact bytes of settings.json: members in order, empty ones left out, two-space indent.
std::string EncodeSettings(const Settings& settings);

// Replaces path's content with `bytes`: a new file gets mode 0644, an existing one keeps its mode.
// Written to a new file under an unpredictable name in the same folder and renamed over the
// target, so a failed write never leaves a half-written file and a link planted beside the target
// is never written through.
ql::Status WriteFileReplacing(const std::string& path, const std::string& bytes);

// Start-up's folders: IPAsDir, then ImagesDir, with their missing parents (0755); folders that are
// there keep their mode; failures are ignored.
void MakeDataFolders(const Config& config);

namespace detail {
// The executable's full path; empty when it cannot be found.
std::string ExecutablePath();
}  // namespace detail

}  // namespace config
