#include "platform/tun/tun.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/log.h"
#include "platform/process/process.h"

namespace ql::tun {

namespace {
// A read buffer for a device whose MTU cannot be asked: the largest IPv6 packet without jumbograms.
constexpr int kMaxPacket = 65535;
// The address commands end in well under a second; a hung one must not hold a tunnel start forever.
constexpr auto kCommandTimeout = std::chrono::seconds(30);
// The command's own error output inside our message, kept short.
constexpr size_t kMaxCommandOutput = 4096;
}  // namespace

Error ErrDeviceClosed() { return Error("tun device is closed", ErrClosed()); }

struct tunWrapper::State {
  std::vector<uint8_t> buffer;
  std::thread events;
};

tunWrapper::tunWrapper(std::shared_ptr<Device> device) : device_(std::move(device)), state_(std::make_shared<State>()) {
  auto mtu = device_->MTU();
  state_->buffer.resize(size_t(mtu && *mtu > 0 ? *mtu : kMaxPacket));
  // The task holds the device, not the wrapper: it ends when the device's event queue closes.
  state_->events = std::thread([device = device_] {
    while (auto ev = device->events().Next()) ql::log::Infof("event: {}", *ev);
  });
}

tunWrapper::~tunWrapper() {
  (void)Close();
  if (state_->events.joinable()) state_->events.join();
}

Result<size_t> tunWrapper::Read(std::span<uint8_t> p) {
  std::span<uint8_t> bufs[1] = {state_->buffer};
  int sizes[1] = {0};
  BatchResult r = device_->Read(bufs, sizes, 0);
  if (!r.err) return Fail(std::move(r.err).error());
  if (r.count < 1) return Fail(Error("tun device read returned no packet"));
  const size_t n = std::min({size_t(std::max(sizes[0], 0)), p.size(), state_->buffer.size()});
  std::copy_n(state_->buffer.data(), n, p.data());
  return n;
}

Result<size_t> tunWrapper::Write(std::span<const uint8_t> p) {
  std::span<const uint8_t> bufs[1] = {p};
  BatchResult r = device_->Write(bufs, 0);
  if (!r.err) return Fail(std::move(r.err).error());
  return r.count < 1 ? 0 : p.size();
}

Status tunWrapper::Close() { return device_->Close(); }

Result<std::shared_ptr<tunWrapper>> initTUNwrapper(std::shared_ptr<Device> device) {
  const int batch = device->BatchSize();
  if (batch != 1) return Fail(Error("batch size not 1"));
  const int mtu = TRY(device->MTU());
  ql::log::Infof("batch size: {} mtu:{}", batch, mtu);
  return std::make_shared<tunWrapper>(std::move(device));
}

Status runCmd(std::span<const std::string> argv) {
  auto [ctx, cancel] = WithTimeout(Background(), kCommandTimeout);
  std::string output;
  process::Options options;
  options.output = &output;
  options.maxOutput = kMaxCommandOutput;
  auto exit = process::Run(ctx, argv, options);
  cancel();
  Status st = exit ? exit->Err() : Status(Fail(std::move(exit).error()));
  if (st) return {};
  Error cause = std::move(st).error();
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  std::string message = fmt::format("runCmd: failed to exeute command (stderr: {}): {}", output, cause.Message());
  return Fail(Error(std::move(message), std::move(cause)));
}

}  // namespace ql::tun
