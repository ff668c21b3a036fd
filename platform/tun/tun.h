// A TUN network adapter as a packet device: each read takes one IP packet the system sends into
// the adapter, each write hands one packet to the system. Wintun on Windows (loaded at run time),
// /dev/net/tun on Linux. The tunnel routes reach it through tunWrapper, its byte-stream face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace ql::tun {

using Event = int;

// A batch operation's outcome: how many packets were handled, and why it stopped early.
struct BatchResult {
  int count = 0;
  Status err;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual int BatchSize() = 0;
  // Ends the device; a read or write waiting on it returns the closed error. Idempotent.
  virtual Status Close() = 0;
  // Device events; Next() returns nothing once the device is closed.
  class Events {
   public:
    virtual ~Events() = default;
    virtual std::optional<Event> Next() = 0;
  };
  virtual Events& events() = 0;
  virtual intptr_t File() = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // Fills up to BatchSize() buffers from position offset and stores each length in sizes.
  virtual BatchResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) = 0;
  // Sends each buffer from position offset.
  virtual BatchResult Write(std::span<const std::span<const uint8_t>> bufs, int offset) = 0;
};

// The adapter's closed error (Is(err, ErrClosed())).
Error ErrDeviceClosed();

// Creates the adapter; mtu 0 or below reports 1420. Windows: Wintun, requestedGUID optional.
Result<std::shared_ptr<Device>> CreateTUNWithRequestedGUID(std::string_view name,
                                                           std::optional<std::string> requestedGUID, int mtu);

// The byte-stream face of a device with batch size 1: one Read is one packet (cut to p), one
// Write is one packet.
class tunWrapper {
 public:
  explicit tunWrapper(std::shared_ptr<Device> device);
  ~tunWrapper();
  tunWrapper(const tunWrapper&) = delete;
  tunWrapper& operator=(const tunWrapper&) = delete;
  Result<size_t> Read(std::span<uint8_t> p);
  Result<size_t> Write(std::span<const uint8_t> p);
  Status Close();
  Device& device() { return *device_; }

 private:
  struct State;
  std::shared_ptr<Device> device_;
  std::shared_ptr<State> state_;
};

// Refuses a device whose batch size is not 1 ("batch size not 1"); logs the batch size and MTU
// and starts the task that logs the device's events.
Result<std::shared_ptr<tunWrapper>> initTUNwrapper(std::shared_ptr<Device> device);

// Runs a prepared system command (argv, never a shell) with its error output captured:
// "runCmd: failed to exeute command (stderr: %s): %w".
Status runCmd(std::span<const std::string> argv);

}  // namespace ql::tun
