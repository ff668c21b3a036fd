// A packet device in memory for the TUN routes' tests: packets to hand out, every write kept.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/tun/tun.h"

namespace ql_tunnel_test {

// Serves reads from a queue that a test fills and keeps what is written, so packet routes run
// without a real interface. One mutex guards both containers and the closed flag; Close sets the
// flag and wakes the event queue, whose Next blocks until then. Read does not wait: an empty queue
// gives the same error as a closed device, so packets must be queued before the reader starts.
class MemoryTun final : public ql::tun::Device {
 public:
  explicit MemoryTun(int mtu) : mtu_(mtu) {}
  int BatchSize() override { return 1; }
  ql::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Events& events() override { return events_; }
  intptr_t File() override { return -1; }
  ql::Result<int> MTU() override { return mtu_; }
  ql::Result<std::string> Name() override { return std::string("memory"); }
  // Hands out the queued packets, then the closed error (as a device going away does).
  ql::tun::BatchResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    std::lock_guard lock(mu_);
    if (closed_ || incoming.empty()) return {0, ql::Fail(ql::tun::ErrDeviceClosed())};
    auto p = std::move(incoming.front());
    incoming.pop_front();
    // A packet longer than the room behind offset is cut: 1500 bytes into a 1400-byte buffer at
    // offset 10 leave 1390. The offset must lie within the buffer, or the unsigned subtraction
    // wraps.
    const size_t n = std::min(p.size(), bufs[0].size() - size_t(offset));
    std::copy_n(p.begin(), n, bufs[0].begin() + offset);
    sizes[0] = int(n);
    return {1, {}};
  }
  ql::tun::BatchResult Write(std::span<const std::span<const uint8_t>> bufs, int offset) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, ql::Fail(ql::tun::ErrDeviceClosed())};
    // The first offset bytes are headroom and are not kept.
    for (auto b : bufs) written.emplace_back(b.begin() + offset, b.end());
    return {int(bufs.size()), {}};
  }
  // Copies under the lock, so a test can look while a route still writes.
  std::vector<std::vector<uint8_t>> Written() {
    std::lock_guard lock(mu_);
    return written;
  }

  std::deque<std::vector<uint8_t>> incoming;
  std::vector<std::vector<uint8_t>> written;

 private:
  class eventQueue final : public Events {
   public:
    explicit eventQueue(MemoryTun& t) : t_(t) {}
    std::optional<ql::tun::Event> Next() override {
      std::unique_lock lock(t_.mu_);
      t_.cv_.wait(lock, [&] { return t_.closed_; });
      return std::nullopt;
    }

   private:
    MemoryTun& t_;
  };
  int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  eventQueue events_{*this};
};

}  // namespace ql_tunnel_test
