/*
 * Joins a device's packet stream to a system TUN adapter and keeps two threads copying IPv6
 * packets between them, one per direction. The start runs in order: exchange parameters on the
 * stream, check the server address, create the adapter, then launch the forwarders. Both threads
 * share one record holding the context, stream, adapter and end signal. They block in reads and
 * writes, so stopping means cancelling the context, closing both ends to wake them, and only then
 * joining. A forwarder that fails by itself triggers the same shutdown and fires the signal.
 */
#include "ios/tunnel/lockdown_tun.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "ios/tunnel/tun_setup.h"
#include "ios/tunnel/userspace_tunnel.h"
#include "platform/base/bytes.h"
#include "platform/base/log.h"

namespace ios::tunnel {

namespace {

// Several packets per read of the stream; larger reads go straight to the caller.
constexpr size_t kStreamBuffer = 64 * 1024;

class bufferedReader final : public ql::io::Reader {
 public:
  bufferedReader(ql::io::Reader& r, size_t size) : r_(r), buf_(size) {}
  ql::Result<size_t> Read(std::span<uint8_t> p) override {
    if (start_ == end_) {
      if (p.size() >= buf_.size()) return r_.Read(p);
      start_ = 0;
      end_ = TRY(r_.Read(buf_));
    }
    // May hand out fewer bytes than asked for: with 10 bytes left, a 40-byte request gets 10, and
    // ReadFull has to come back for the other 30.
    const size_t n = std::min(p.size(), end_ - start_);
    std::copy_n(buf_.data() + start_, n, p.data());
    start_ += n;
    return n;
  }

 private:
  ql::io::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// Every buffer is MTU-sized: 0 would spin on empty packets, and no IPv6 length says more than 65535.
ql::Status checkMTU(uint32_t mtu) {
  if (mtu == 0 || mtu > 65535) return ql::Fail(ql::Errorf("MTU {} is outside 1..65535", mtu));
  return {};
}

}  // namespace

ql::Status forwardTCPToInterface(const ql::Context& ctx, uint32_t mtu, ql::io::Reader& stream,
                                 ql::tun::tunWrapper& adapter) {
  TRY(checkMTU(mtu));
  // Bytes read ahead live only in this local buffer, so once the function returns the stream may
  // already be past the last forwarded packet and cannot be resumed at a packet boundary.
  bufferedReader r(stream, kStreamBuffer);
  // Header and payload side by side: each packet leaves in one write, whatever the MTU.
  std::vector<uint8_t> packet(kIPv6Header + mtu);
  const std::span<uint8_t> header(packet.data(), kIPv6Header);
  for (;;) {
    if (ctx.IsDone()) return {};
    if (auto st = ql::io::ReadFull(r, header); !st) {
      if (ctx.IsDone()) return {};
      return ql::Fail(ql::Prefixf(std::move(st).error(), "failed to read IPv6 header: "));
    }
    if (header[0] != 0x60)
      return ql::Fail(ql::Errorf("not an IPv6 packet. expected 0x60, but got 0x{:02x}", header[0]));
    const size_t length = ql::io::GetBE16(&header[4]);
    // The length excludes the header, and this bound keeps the subspan below inside the buffer:
    // with an MTU of 1280 the buffer has 1320 bytes, and a payload of 1280 ends exactly at its
    // end.
    if (length > mtu) return ql::Fail(ql::Errorf("payload length {} is above the MTU of {}", length, mtu));
    if (auto st = ql::io::ReadFull(r, std::span<uint8_t>(packet).subspan(kIPv6Header, length)); !st) {
      // A close during shutdown also surfaces as a read error; with the context already cancelled
      // it counts as a normal end.
      if (ctx.IsDone()) return {};
      return ql::Fail(ql::Prefixf(std::move(st).error(), "failed to read payload of length {}: ", length));
    }
    if (auto n = adapter.Write(std::span<const uint8_t>(packet.data(), kIPv6Header + length)); !n) {
      if (ctx.IsDone()) return {};
      return ql::Fail(ql::Prefixf(std::move(n).error(), "could not flush packet: "));
    }
  }
}

ql::Status forwardTUNToDevice(const ql::Context& ctx, uint32_t mtu, ql::tun::tunWrapper& adapter,
                              ql::io::Writer& stream) {
  TRY(checkMTU(mtu));
  std::vector<uint8_t> packet(mtu);
  for (;;) {
    if (ctx.IsDone()) return {};
    auto n = adapter.Read(packet);
    if (!n) {
      if (ctx.IsDone()) return {};
      return ql::Fail(ql::Prefixf(std::move(n).error(), "could not read packet. "));
    }
    if (auto st = stream.WriteAll(std::span<const uint8_t>(packet.data(), *n)); !st) {
      if (ctx.IsDone()) return {};
      return ql::Fail(ql::Prefixf(std::move(st).error(), "could not write packet. "));
    }
  }
}

namespace {

// What the forwarders share: the tunnel context and both ends. Shutting down cancels the
// context first, so the forwarder that the closes wake ends without an error.
struct tunnelEnds {
  ql::CancelableContext ctx;
  std::shared_ptr<ql::net::Stream> stream;
  std::shared_ptr<ql::tun::tunWrapper> adapter;
  // Fired only from failed(); an ordinary close leaves it alone.
  ql::Signal ended;

  // The two close errors joined. Both closes are idempotent.
  ql::Status shutDown() {
    ctx.cancel();
    std::vector<ql::Error> errs;
    // A failing adapter close must not skip the stream close, or the forwarder blocked on the
    // stream would stay there and join() would wait for it.
    if (auto st = adapter->Close(); !st) errs.push_back(std::move(st).error());
    if (auto st = stream->Close(); !st) errs.push_back(std::move(st).error());
    if (errs.empty()) return {};
    return ql::Fail(ql::Error::Join(std::move(errs)));
  }

  // A forwarder failed: the tunnel carries nothing useful any more.
  void failed(std::string_view what, const ql::Error& err) {
    // After a deliberate close, or once the other forwarder's failure has cancelled the context, a
    // late error is only an echo and is dropped. This runs on a forwarder's own thread, so it
    // shuts the ends down but never joins: a thread cannot join itself.
    if (ctx.ctx.IsDone()) return;
    ql::log::Error(what, {{"error", err.Message()}});
    (void)shutDown();
    ended.Fire();
  }
};

// Owns the forwarder tasks; the last copy of the record ends and joins them.
struct lockdownTunnel {
  std::shared_ptr<tunnelEnds> ends;
  std::thread toInterface, toDevice;

  ql::Status close() {
    ql::Status st = ends->shutDown();
    join();
    return st;
  }
  void join() {
    // Joinable is false after the first join, so the destructor passes through here harmlessly
    // after an explicit close().
    if (toInterface.joinable()) toInterface.join();
    if (toDevice.joinable()) toDevice.join();
  }
  ~lockdownTunnel() {
    (void)ends->shutDown();
    join();
  }
};

}  // namespace

ql::Result<Tunnel> connectToTunnelLockdown(const ql::Context& ctx, std::shared_ptr<ql::net::Stream> stream,
                                           const DeviceEntry& device) {
  auto fail = [&](std::string_view prefix, ql::Error err) -> ql::Result<Tunnel> {
    (void)stream->Close();
    return ql::Fail(ql::Prefixf(std::move(err), "{}", prefix));
  };
  auto params = exchangeCoreTunnelParameters(ctx, *stream);
  if (!params) return fail("could not exchange tunnel parameters. ", std::move(params).error());
  if (auto st = checkServerAddress(*params); !st) return fail("could not setup tunnel interface. ", std::move(st).error());
  auto adapter = setupWindowsTUN(*params);
  if (!adapter) return fail("could not setup tunnel interface. ", std::move(adapter).error());

  const uint32_t mtu = uint32_t(params->ClientParameters.Mtu);
  // Derived from the background context, not from the caller's, so a start timeout that expires
  // later does not stop a running tunnel.
  auto ends = std::make_shared<tunnelEnds>(tunnelEnds{ql::WithCancel(ql::Background()), stream, *adapter, {}});
  auto tunnel = std::make_shared<lockdownTunnel>();
  tunnel->ends = ends;
  // The threads capture the shared ends, not the lockdownTunnel: holding the latter would keep it
  // alive from inside its own threads, and its destructor could not end them.
  tunnel->toInterface = std::thread([ends, mtu] {
    if (auto st = forwardTCPToInterface(ends->ctx.ctx, mtu, *ends->stream, *ends->adapter); !st)
      ends->failed("failed to forward data to tunnel interface", st.error());
  });
  tunnel->toDevice = std::thread([ends, mtu] {
    if (auto st = forwardTUNToDevice(ends->ctx.ctx, mtu, *ends->adapter, *ends->stream); !st)
      ends->failed("failed to forward data to the device", st.error());
  });

  Tunnel t = tunnelRecord(*params, device);
  t.SetEnded(ends->ended);
  t.SetCloser([tunnel]() -> ql::Status { return tunnel->close(); });
  return t;
}

ql::Result<Tunnel> ConnectTunnelLockdown(const ql::Context& ctx, const DeviceEntry& device) {
  auto stream = TRY(openCoreDeviceProxy(ctx, device));
  return connectToTunnelLockdown(ctx, std::move(stream), device);
}

}  // namespace ios::tunnel
