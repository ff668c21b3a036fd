// Starts the device simulator (tests/sim/quaysim.py) as a child process for one test, reads its
// ready line and its request log. Shared by every suite that talks to the simulated daemon.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "tests/support/peer/peer.h"
#include "tests/support/sim/env.h"

namespace ql::testsim {

struct SimOptions {
  // Listen on TCP (127.0.0.1, a free port). At least one of tcp and unixSocket must be set.
  bool tcp = true;
  // Also (or only) listen on a local socket inside the simulator's temp folder.
  bool unixSocket = false;
  // Seconds to wait for the ready line.
  int readyTimeoutSeconds = 20;
};

class Simulator {
 public:
  // Writes `scenario` to a temp file, starts the simulator on it and waits for its ready line.
  static Result<Simulator> Start(const nlohmann::json& scenario, SimOptions options = {});

  Simulator(Simulator&& other) noexcept;
  Simulator& operator=(Simulator&& other) noexcept;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator();

  // The ready line as printed by the simulator.
  const nlohmann::json& Info() const { return info_; }
  // "127.0.0.1:PORT" (empty without TCP).
  std::string TcpAddress() const;
  // The local socket path (empty without one).
  std::string UnixPath() const;
  // The value for USBMUXD_SOCKET_ADDRESS that reaches this simulator (TCP when it listens there).
  std::string UsbmuxAddress() const;
  // The udid and device id of the n-th device of the scenario.
  std::string Udid(size_t n = 0) const;
  int64_t DeviceId(size_t n = 0) const;
  // The first device's certificate (PEM), the one its pair record carries.
  std::string DeviceCertPem() const;
  // The PairRecordData bytes the daemon sends for a paired udid (empty when not paired).
  std::string PairRecordBytes(const std::string& udid) const;

  // Every request logged so far, one JSON object per line of the log file. Lines that are not
  // complete yet are skipped.
  std::vector<nlohmann::json> RequestLog() const;
  // Only the entries of one layer ("usbmux", "lockdown", ...).
  std::vector<nlohmann::json> RequestLog(const std::string& layer) const;
  // Waits up to `timeoutMs` until `predicate` holds for the log, returns the last log read.
  template <typename Pred>
  std::vector<nlohmann::json> WaitForLog(Pred predicate, int timeoutMs = 3000) const;

  // The simulator's standard error so far (for failure messages).
  std::string Stderr() const;
  // The folder that holds the scenario, log and socket; removed by Stop.
  const std::string& Dir() const { return dir_; }

  // Closes the simulator's standard input, waits for it to end (SIGTERM, then SIGKILL if it
  // lingers) and removes its folder. Called by the destructor.
  void Stop();

 private:
  Simulator() = default;
  static void SleepMs(int ms);

  std::optional<testpeer::PeerProcess> proc_;
  std::string dir_;
  nlohmann::json info_;
};

template <typename Pred>
std::vector<nlohmann::json> Simulator::WaitForLog(Pred predicate, int timeoutMs) const {
  std::vector<nlohmann::json> log;
  for (int waited = 0;; waited += 20) {
    log = RequestLog();
    if (predicate(log) || waited >= timeoutMs) return log;
    SleepMs(20);
  }
}

// Base64 with padding, as the request log writes bytes.
std::string Base64(std::string_view in);

}  // namespace ql::testsim
