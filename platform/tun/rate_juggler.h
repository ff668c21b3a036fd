// The traffic rate a packet device measures, so that a read on an empty ring may spin briefly
// instead of sleeping when packets come fast (a wake-up from the event costs more than the gap
// between packets). Every field is atomic: the reading and the writing task both count.
#pragma once

#include <atomic>
#include <cstdint>

namespace ql::tun {

struct rateJuggler {
  // Measurement windows last at least this long; a rate is trusted this long after its window.
  static constexpr int64_t kWindowNs = 500'000'000;
  static constexpr int64_t kTrustNs = 1'000'000'000;
  static constexpr uint64_t kSpinRate = 100'000'000;  // bytes per second

  std::atomic<uint64_t> current{0};
  std::atomic<uint64_t> nextByteCount{0};
  std::atomic<int64_t> nextStartTime{0};
  std::atomic<bool> changing{false};

  void update(uint64_t packetLen, int64_t nowNs) {
    const uint64_t total = nextByteCount.fetch_add(packetLen) + packetLen;
    const int64_t elapsed = nowNs - nextStartTime.load();
    if (elapsed < kWindowNs) return;
    bool expected = false;
    // One caller publishes; the others go on counting into the old window.
    if (!changing.compare_exchange_strong(expected, true)) return;
    current.store(static_cast<uint64_t>(static_cast<double>(total) * 1e9 / static_cast<double>(elapsed)));
    nextStartTime.store(nowNs);
    nextByteCount.store(0);
    changing.store(false);
  }

  // A read that began at startNs may spin on an empty ring.
  bool spinAllowed(int64_t startNs) const {
    return current.load() >= kSpinRate && startNs - nextStartTime.load() <= kTrustNs;
  }
};

}  // namespace ql::tun
