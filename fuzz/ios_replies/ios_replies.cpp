// Daemon and lockdown replies from a hostile peer: the first byte picks the exchange, the rest is
// what the peer sends. Nothing may crash, hang or allocate by an announced length.
#include <cstddef>
#include <cstdint>

#include "ios/lockdown.h"
#include "ios/usbmux.h"
#include "tests/ios/core/fake_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t op = data[0] % 5;
  auto fake = std::make_shared<ios_test::FakeStream>(std::vector<uint8_t>(data + 1, data + size));
  fake->readPiece = 1 + data[0] / 5;
  switch (op) {
    case 0: {
      ios::UsbMuxConnection mux(std::make_unique<ios::DeviceConnection>(fake));
      (void)mux.ListDevices(ql::Background());
      (void)mux.ListDevices(ql::Background());
      break;
    }
    case 1: {
      ios::UsbMuxConnection mux(std::make_unique<ios::DeviceConnection>(fake));
      (void)mux.ReadPair(ql::Background(), "fuzz");
      break;
    }
    case 2: {
      ios::UsbMuxConnection mux(std::make_unique<ios::DeviceConnection>(fake));
      (void)mux.Connect(ql::Background(), 1, 62078);
      (void)mux.ReadMessage(ql::Background());
      break;
    }
    case 3: {
      ios::LockDownConnection ld(std::make_unique<ios::DeviceConnection>(fake));
      (void)ld.GetValues(ql::Background());
      (void)ld.GetProductVersion(ql::Background());
      (void)ld.StartService(ql::Background(), "com.apple.fuzz");
      break;
    }
    default: {
      ios::PlistCodecReadWriter rw(fake, fake);
      ql::plist::Value v;
      (void)rw.Read(ql::Background(), v);
      ios::StartSessionResponse r;
      (void)rw.Read(ql::Background(), r);
      break;
    }
  }
  return 0;
}
