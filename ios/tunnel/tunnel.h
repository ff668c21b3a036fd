// One open device tunnel as every tunnel route returns it, as the tunnel manager keeps it and as the
// tunnel-information interface serves it (JSON).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/signal.h"

namespace ios::tunnel {

struct Tunnel {
  std::string Address;          // "address": the device's IPv6 address inside the tunnel
  int64_t RsdPort = 0;          // "rsdPort": its remote-service-discovery port inside the tunnel
  std::string Udid;             // "udid": the device's serial number
  bool UserspaceTUN = false;    // "userspaceTun": reached through a local proxy port
  int64_t UserspaceTUNPort = 0; // "userspaceTunPort": that port; 0 for other tunnels

  // The operation that closes everything the tunnel holds. It runs at most once for a record and
  // all its copies: the first Close runs it, every later Close (on any copy, from any thread)
  // waits for that one to finish and returns its result, so nothing is closed twice (a second
  // close could hit a descriptor number the system has handed out again).
  void SetCloser(std::function<ql::Status()> closer);
  bool HasCloser() const { return closer_ != nullptr; }
  // No close operation (as in every decoded record): closes nothing, no error.
  ql::Status Close() const;

  // A signal that fires when the tunnel stops carrying traffic on its own (its device stream was
  // cut, or its local proxy stopped accepting); shared by copies. The update pass then replaces
  // the tunnel.
  void SetEnded(ql::Signal ended) { ended_ = std::move(ended); }
  // True once that signal fired; never for a record without one.
  bool Ended() const { return ended_ && ended_->Fired(); }

 private:
  struct Closer;
  std::shared_ptr<Closer> closer_;
  std::optional<ql::Signal> ended_;
};

// One JSON object with the five keys in the order above; no line end.
std::string EncodeTunnelJSON(const Tunnel& t);
// A JSON array of the records ("[]" for none); no line end.
std::string EncodeTunnelsJSON(const std::vector<Tunnel>& tunnels);
// Keys match without regard to case; unknown keys and null values are ignored; a value of the
// wrong kind fails. The record has no close operation. Error texts are cut short.
ql::Result<Tunnel> DecodeTunnelJSON(std::string_view text);

}  // namespace ios::tunnel
