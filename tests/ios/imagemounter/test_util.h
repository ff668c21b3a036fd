// Small helpers of the image mounter tests: running the Python fixture maker, files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/platform/tls/peer_process.h"
#include "tests/support/sim/sim.h"

namespace imtest {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Runs fixtures.py with the arguments; its standard output without the last line feed.
inline std::string Fixture(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", QL_SOURCE_DIR "/tests/ios/imagemounter/fixtures.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = PeerProcess::Start(argv);
  if (!p) return "";
  std::string out;
  while (auto line = p->ReadLine()) out += (out.empty() ? "" : "\n") + *line;
  p->Wait();
  return out;
}

// A fixture whose spec is JSON, passed through a file.
inline std::string FixtureWithSpec(const std::string& cmd, const std::string& out, const nlohmann::json& spec,
                                   const std::string& dir) {
  const std::string specPath = dir + "/spec-" + cmd + ".json";
  WriteFile(specPath, spec.dump());
  if (out.empty()) return Fixture({cmd, specPath});
  return Fixture({cmd, out, specPath});
}

inline std::string B64(const std::string& in) { return ql::testsim::Base64(in); }

}  // namespace imtest
