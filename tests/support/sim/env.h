// Small helpers for tests that need no simulator: a scoped environment variable and a temp folder.
// Kept apart from sim.h so that such tests do not compile the JSON library.
#pragma once

#include <optional>
#include <string>

namespace ql::testsim {

// Sets (or with nullopt unsets) an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh temp folder removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ql::testsim
