// The byte-stream face of a packet device, over a scripted device.
#include "platform/tun/tun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace ql::tun {
namespace {

// Checks the wrapper that turns a packet device into a byte stream, using a device whose packets
// come from a queue the test fills. Reads take packets from incoming, writes are recorded in
// written, and Close makes both fail with the device's closed error. The event queue gives two
// events and then blocks until Close, so the wrapper's event task has something to wait on and
// something that ends it. One mutex guards the device's calls, and the condition variable carries
// the close to the waiting task.
class scriptedDevice final : public Device {
 public:
  explicit scriptedDevice(int batch = 1, int mtu = 1280) : batch_(batch), mtu_(mtu) {}
  int BatchSize() override { return batch_; }
  Status Close() override {
    std::lock_guard lock(mu_);
    ++closes;
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Events& events() override { return events_; }
  intptr_t File() override { return -1; }
  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return std::string("scripted"); }
  BatchResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    std::lock_guard lock(mu_);
    // An empty queue also reports a closed device instead of waiting, so a test that reads too
    // often fails rather than hangs.
    if (closed_ || incoming.empty()) return {0, Fail(ErrDeviceClosed())};
    auto packet = std::move(incoming.front());
    incoming.pop_front();
    const size_t n = std::min(packet.size(), bufs[0].size() - size_t(offset));
    std::copy_n(packet.begin(), n, bufs[0].begin() + offset);
    sizes[0] = int(n);
    return {1, {}};
  }
  BatchResult Write(std::span<const std::span<const uint8_t>> bufs, int offset) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, Fail(ErrDeviceClosed())};
    for (auto b : bufs) written.emplace_back(b.begin() + offset, b.end());
    return {int(bufs.size()), {}};
  }

  // The tests use these fields directly, without mu_, so no Read, Write or Close may be running at
  // that moment.
  std::deque<std::vector<uint8_t>> incoming;
  std::vector<std::vector<uint8_t>> written;
  int closes = 0;

 private:
  class eventQueue final : public Device::Events {
   public:
    explicit eventQueue(scriptedDevice& d) : d_(d) {}
    std::optional<Event> Next() override {
      std::unique_lock lock(d_.mu_);
      if (d_.sent_ < 2) return d_.sent_++;  // two events, logged by the wrapper's task
      // Waiting releases mu_, which Close needs in order to set closed_ and wake this thread.
      d_.cv_.wait(lock, [&] { return d_.closed_; });
      return std::nullopt;
    }

   private:
    scriptedDevice& d_;
  };
  int batch_, mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int sent_ = 0;
  eventQueue events_{*this};
};

TEST(TunWrapper, RefusesABatchDevice) {
  auto w = initTUNwrapper(std::make_shared<scriptedDevice>(2));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "batch size not 1");
}

TEST(TunWrapper, OnePacketPerReadCutToTheBufferAndOnePacketPerWrite) {
  auto dev = std::make_shared<scriptedDevice>(1, 1280);
  std::vector<uint8_t> big(1500), small(100);
  // Neighbouring bytes differ and the pattern repeats after 256 bytes, so data copied from a
  // slightly wrong position does not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  dev->incoming = {big, small};
  auto w = initTUNwrapper(dev);
  ASSERT_TRUE(w) << w.error().Message();

  // The device fills the wrapper's one MTU-sized buffer: the 1500-byte packet arrives as 1280
  // bytes, and a 40-byte read of the next packet takes its first 40.
  std::vector<uint8_t> p(2000);
  auto n = (*w)->Read(p);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1280u);
  EXPECT_TRUE(std::equal(p.begin(), p.begin() + 1280, big.begin()));
  std::vector<uint8_t> forty(40);
  n = (*w)->Read(forty);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 40u);

  const std::vector<uint8_t> out = {0x60, 1, 2, 3};
  auto wrote = (*w)->Write(out);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 4u);
  ASSERT_EQ(dev->written.size(), 1u);
  EXPECT_EQ(dev->written[0], out);

  ASSERT_TRUE((*w)->Close());
  // The device reports its own closed error, and the caller of the wrapper must be able to
  // recognise it as ErrClosed.
  auto after = (*w)->Write(out);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrClosed()));
  n = (*w)->Read(p);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrClosed()));
}

TEST(TunWrapper, DestroyingClosesTheDeviceAndEndsTheEventTask) {
  auto dev = std::make_shared<scriptedDevice>();
  {
    // The result holding the wrapper ends with this block, while dev keeps the device alive so
    // that its close count can be read afterwards.
    auto w = initTUNwrapper(dev);
    ASSERT_TRUE(w);
  }
  // At least one close is asked for, so a wrapper that closes the device more than once passes
  // too.
  EXPECT_GE(dev->closes, 1);
}

}  // namespace
}  // namespace ql::tun
