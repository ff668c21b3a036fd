// Runs tests/platform/http/http_peer.py (local HTTP and HTTPS servers with a test CA, and a
// CONNECT proxy) for one test and reads its request log.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/platform/tls/peer_process.h"

namespace ql::testhttp {

class HttpPeer {
 public:
  // dir: where the certificates and the log go; root: the folder served; config: the JSON file
  // the peer reads for every request (may be written later, or not at all).
  static std::unique_ptr<HttpPeer> Start(const std::string& dir, const std::string& root, const std::string& config) {
    auto p = std::unique_ptr<HttpPeer>(new HttpPeer());
    p->dir_ = dir;
    p->config_ = config;
    p->proc_ = PeerProcess::Start({"/usr/bin/python3", QL_SOURCE_DIR "/tests/platform/http/http_peer.py", "--dir",
                                   dir, "--root", root, "--config", config});
    if (!p->proc_) return nullptr;
    auto line = p->proc_->ReadLine();
    if (!line) return nullptr;
    auto info = nlohmann::json::parse(*line, nullptr, false);
    if (info.is_discarded()) return nullptr;
    p->http_ = info["http"];
    p->https_ = info["https"];
    p->proxy_ = info["proxy"];
    p->ca_ = info["ca"];
    return p;
  }

  int HttpPort() const { return http_; }
  int HttpsPort() const { return https_; }
  int ProxyPort() const { return proxy_; }
  const std::string& CaFile() const { return ca_; }
  std::string Http() const { return "http://127.0.0.1:" + std::to_string(http_); }
  std::string Https() const { return "https://127.0.0.1:" + std::to_string(https_); }

  void SetConfig(const nlohmann::json& config) const {
    std::ofstream(config_ + ".tmp") << config.dump();
    std::rename((config_ + ".tmp").c_str(), config_.c_str());
  }

  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  HttpPeer() = default;
  std::unique_ptr<PeerProcess> proc_;
  std::string dir_, config_, ca_;
  int http_ = 0, https_ = 0, proxy_ = 0;
};

}  // namespace ql::testhttp
