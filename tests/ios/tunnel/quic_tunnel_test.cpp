// The QUIC tunnel against a device written on ngtcp2's server API (quic_device), which relays
// datagrams to a TUN device in a network namespace whose kernel serves HTTP; the host end is a
// TUN device in a second namespace, where curl asks through the tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "ios/tunnel/pairing_service.h"
#include "ios/tunnel/quic_tunnel.h"
#include "tests/ios/tunnel/kernel_device.h"
#include "tests/ios/tunnel/quic_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/sim/sim.h"

namespace ios::tunnel {
namespace {

using namespace std::chrono_literals;
using ql_tunnel_test::DeviceNamespace;
using ql_tunnel_test::deviceKey;
using ql_tunnel_test::hostKeyPkcs1;
using ql_tunnel_test::HostTun;
using ql_tunnel_test::Key;
using ql_tunnel_test::RunIp;

// Used for both TUN devices, and the least a tunnel accepts (see RefusesAnMtuOutsideTheRange).
constexpr int kMtu = 1280;

// The process ID in the name keeps parallel runs apart. The stream is a temporary, so the file is
// flushed and closed before the path is given to a child process.
std::string writeTemp(const std::string& name, const std::string& text) {
  std::string path = (std::filesystem::temp_directory_path() / fmt::format("qlq{}-{}", ::getpid(), name)).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// 1 MiB from a fixed seed: the same in each run, and irregular enough that a lost or swapped part
// shows in the comparison.
std::vector<uint8_t> servedFile() {
  std::vector<uint8_t> f(1 << 20);
  std::minstd_rand rng(7);
  for (auto& b : f) b = uint8_t(rng());
  return f;
}

// Keys, namespaces and the served file are costly, so they are made once for the suite; listener_
// and setups_ are fresh in each test. skip_ holds the reason when something could not be made, and
// SetUp then skips each test.
class QuicTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = ql_tunnel_test::CannotMakeTun();
    // The pointers stay null here, which the deletes in TearDownTestSuite accept.
    if (!skip_.empty()) return;
    file_ = new std::vector<uint8_t>(servedFile());
    device_ = new DeviceNamespace("q");
    skip_ = device_->Create(*file_);
    host_ = fmt::format("qlqh{}", ::getpid());
    // Removes a namespace left by an earlier process with the same ID; there is usually none, so
    // the result is ignored.
    RunIp({"netns", "del", host_});
    if (skip_.empty() && (RunIp({"netns", "add", host_}) != 0 || RunIp({"-n", host_, "link", "set", "lo", "up"}) != 0))
      skip_ = "cannot make the host namespace";
    key_ = new Key(deviceKey());
    pmDir_ = (std::filesystem::temp_directory_path() / fmt::format("qlq{}-pm", ::getpid())).string();
    std::filesystem::create_directories(pmDir_);
    if (auto pm = NewPairRecordManager(pmDir_)) pm_ = new PairRecordManager(std::move(*pm));
    else skip_ = "no pair record manager: " + pm.error().Message();
    hostKey_ = new std::vector<uint8_t>(hostKeyPkcs1());
    certPath_ = writeTemp("cert.pem", key_->certPem);
    keyPath_ = writeTemp("key.pem", key_->keyPem);
  }
  static void TearDownTestSuite() {
    delete device_;
    RunIp({"netns", "del", host_});
    std::filesystem::remove(certPath_);
    std::filesystem::remove(keyPath_);
    delete key_;
    delete hostKey_;
    delete pm_;
    std::filesystem::remove_all(pmDir_);
    delete file_;
  }
  // GTEST_SKIP here also keeps the test body from running.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // A device on [::1] with its TUN device at index (netns "-": none), and the listener for it.
  std::optional<ql::testpeer::PeerProcess> StartDevice(int index, int mtu = kMtu, bool tun = true) {
    auto p = ql::testpeer::PeerProcess::Start({QL_BINARY_DIR "/tests/ios/tunnel/ios_tunnel_quic_device", certPath_,
                                               keyPath_, tun ? device_->Name() : "-", std::to_string(index),
                                               std::to_string(mtu)});
    EXPECT_TRUE(p.has_value());
    if (!p) return std::nullopt;
    // The port is printed after the TUN device and the socket are set up, so from here on the
    // tunnel can be dialled.
    auto line = p->ReadLine();
    // ASSERT needs a void function, so a failure is noted with EXPECT and returned as nullopt.
    EXPECT_TRUE(line.has_value() && line->starts_with("port ")) << (line ? *line : line.error().Message());
    if (!line || !line->starts_with("port ")) return std::nullopt;
    // Points listener_ at this device: "port 51000" leaves "51000" after the first 5 characters.
    listener_.PrivateKey = *hostKey_;
    listener_.DevicePublicKey = key_->publicDer;
    listener_.TunnelPort = std::stoul(line->substr(5));
    return std::move(*p);
  }

  // Options whose adapter is a host TUN device (made on first use, kept by the test).
  quicTunnelOptions HostOptions(int index) {
    quicTunnelOptions o;
    o.setupTun = [this, index](const tunnelParameters& p) -> ql::Result<std::shared_ptr<ql::tun::tunWrapper>> {
      // Counts set-ups, so that the refusing tests can check that none was reached.
      ++setups_;
      // The address comes from the device's reply to the exchange, where index 11 gives
      // fd00:11::2.
      EXPECT_EQ(p.ClientParameters.Address, fmt::format("fd00:{}::2", index));
      auto tun = std::make_shared<HostTun>();
      if (std::string why = tun->Create(host_, index, kMtu); !why.empty()) return ql::Fail(ql::Error(why));
      return std::make_shared<ql::tun::tunWrapper>(tun);
    };
    return o;
  }

  static ios::DeviceEntry Entry() {
    ios::DeviceEntry e;
    // Comes back as the tunnel's Udid.
    e.Properties.SerialNumber = "00008030-QUICTEST";
    return e;
  }

  static inline std::string skip_, host_, certPath_, keyPath_, pmDir_;
  static inline PairRecordManager* pm_ = nullptr;
  static inline DeviceNamespace* device_ = nullptr;
  static inline Key* key_ = nullptr;
  static inline std::vector<uint8_t>* hostKey_ = nullptr;
  static inline std::vector<uint8_t>* file_ = nullptr;
  tunnelListener listener_;
  int setups_ = 0;
};

TEST_F(QuicTunnel, CarriesHttpAfterTheZeroDatagramAndTheExchange) {
  // Each test has its own index, which keeps interface names and the fd00:<index>::/64 networks
  // from clashing.
  auto dev = StartDevice(11);
  ASSERT_TRUE(dev);
  auto t = connectToTunnel(ql::Background(), listener_, "::1", Entry(), HostOptions(11));
  ASSERT_TRUE(t.has_value()) << t.error().Message() << "\n" << dev->Stderr();
  EXPECT_EQ(t->Address, "fd00:11::1");
  EXPECT_EQ(t->RsdPort, 58783);
  EXPECT_EQ(t->Udid, "00008030-QUICTEST");
  EXPECT_FALSE(t->UserspaceTUN);
  EXPECT_EQ(t->UserspaceTUNPort, 0);
  // P-256 and the tunnel protocol, the host's certificate presented; then the zero datagram
  // before the stream of the exchange.
  EXPECT_EQ(dev->ReadLine().value_or(""), "handshake group=SECP256R1 alpn=RemotePairingTunnelProtocol clientcert=yes");
  // The device would print "first stream" here instead if the exchange overtook the datagram.
  EXPECT_EQ(dev->ReadLine().value_or(""), "first datagram 1024 zeros=1");
  EXPECT_EQ(dev->ReadLine().value_or(""), R"(request {"mtu":1280,"type":"clientHandshakeRequest"})");

  const std::string out = writeTemp("fetched", "");
  // curl runs in the host namespace, where HostTun's /64 is the way to the device. -g stops it
  // from reading the brackets of the address as a pattern.
  auto curl = ql::testpeer::PeerProcess::Start({"/usr/sbin/ip", "netns", "exec", host_, "/usr/bin/curl", "-sS", "-g",
                                                "--max-time", "30", "-o", out, "http://[fd00:11::1]:8080/file"});
  ASSERT_TRUE(curl.has_value());
  // Longer than curl's own 30 seconds, so a stall is reported by curl.
  EXPECT_EQ(curl->Wait(40000), 0) << curl->Stderr();
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  EXPECT_EQ(got.size(), file_->size());
  EXPECT_TRUE(got == *file_);

  EXPECT_FALSE(t->Ended());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t->Close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::string line;
  // Skips the lines in between; if none starts with "closed" before a read fails or times out,
  // line keeps the last one for the message of the check below.
  while (auto l = dev->ReadLine(5000)) {
    line = *l;
    if (line.starts_with("closed")) break;
  }
  EXPECT_EQ(line, "closed by host application code=0 reason=");
  EXPECT_EQ(dev->Wait(5000), 0);
}

// The system's own adapter (setupWindowsTUN), in a namespace this thread enters, so the machine's
// interfaces stay untouched; the QUIC device is started from here and listens in it too.
TEST_F(QuicTunnel, CarriesHttpThroughTheSystemAdapter) {
  ql_test::ScopedNetNamespace ns;
  // Entered before StartDevice, since a child process inherits the namespace of the thread that
  // starts it; the device's [::1] is then the one connectToTunnel dials.
  ASSERT_EQ(ns.Enter(), "");
  auto dev = StartDevice(18);
  ASSERT_TRUE(dev);
  // No options are passed, so the tunnel makes its own adapter and HostTun is not involved.
  auto t = connectToTunnel(ql::Background(), listener_, "::1", Entry());
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  std::vector<uint8_t> got;
  // Up to 50 tries with 20 ms between them, about a second of waiting; the loop also ends as soon
  // as a reply has arrived.
  for (int attempt = 0; attempt < 50 && got.empty(); ++attempt) {
    auto c = ql::net::Dial("tcp", "[fd00:18::1]:8080");
    if (!c) {
      std::this_thread::sleep_for(20ms);  // the new address needs a moment
      continue;
    }
    // With HTTP/1.0 the server closes after the reply, which is what ends the read loop.
    ASSERT_TRUE((*c)->WriteAll("GET /file HTTP/1.0\r\n\r\n"));
    std::vector<uint8_t> buf(65536);
    while (auto n = (*c)->Read(buf)) got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
  }
  const std::string text(got.begin(), got.end());
  const size_t body = text.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(text.starts_with("HTTP/1.0 200")) << text.substr(0, 40);
  // The form of std::equal with both ends also compares lengths, so a missing or extra byte fails.
  // The 4 skips the two line ends that close the header.
  EXPECT_TRUE(std::equal(file_->begin(), file_->end(), got.begin() + long(body + 4), got.end()));
  EXPECT_TRUE(t->Close().has_value());
}

TEST_F(QuicTunnel, RefusesADeviceCertificateWithAnotherKey) {
  auto dev = StartDevice(12, kMtu, false);
  ASSERT_TRUE(dev);
  // A fresh key: the device still presents the certificate of key_, so the comparison must fail.
  listener_.DevicePublicKey = deviceKey().publicDer;
  auto t = connectToTunnel(ql::Background(), listener_, "::1", Entry(), HostOptions(12));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "QUIC handshake failed: the device's certificate does not carry the device's public key");
  EXPECT_EQ(setups_, 0);
  std::string line;
  while (auto l = dev->ReadLine(5000)) {
    line = *l;
    if (line.starts_with("closed")) break;
  }
  EXPECT_TRUE(line.starts_with("closed")) << line;
  EXPECT_EQ(line.find("handshake"), std::string::npos);
}

// IPv6 needs 1280: an MTU below it (or above what its length field holds) is refused before
// any adapter is set up; 1280 itself is taken.
TEST_F(QuicTunnel, RefusesAnMtuOutsideTheRange) {
  const std::string refused = "could not setup tunnel interface. ";
  // The device puts its MTU argument into the reply, which is how these values reach the host. The
  // accepted 1280 must come last: setups_ counts over the whole loop, and the refused cases expect
  // it still at 0.
  const std::pair<int, std::string> cases[] = {
      {0, refused + "MTU size is zero"},
      {1, refused + "MTU size 1 is below 1280, the least IPv6 allows"},
      {1279, refused + "MTU size 1279 is below 1280, the least IPv6 allows"},
      {65536, refused + "MTU size 65536 is above 65535"},
      {1280, ""},
  };
  for (const auto& [mtu, want] : cases) {
    SCOPED_TRACE(mtu);
    // A new device for each case, since one process serves one connection.
    auto dev = StartDevice(13, mtu, false);
    ASSERT_TRUE(dev);
    auto t = connectToTunnel(ql::Background(), listener_, "::1", Entry(), HostOptions(13));
    if (want.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().Message();
      EXPECT_EQ(setups_, 1);
      EXPECT_TRUE(t->Close().has_value());
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Message(), want);
      EXPECT_EQ(setups_, 0);
    }
    // The device ends with 0 once its connection is closed, after a refusal as well.
    EXPECT_EQ(dev->Wait(5000), 0);
  }
}

TEST_F(QuicTunnel, ASilentDeviceEndsTheStartAtItsContext) {
  auto dev = StartDevice(14, kMtu, false);
  ASSERT_TRUE(dev);
  ::kill(dev->Pid(), SIGSTOP);
  // The stopped process keeps its socket open, so packets are queued and nothing answers or
  // refuses them. The context is then what ends the attempt.
  auto [ctx, cancel] = ql::WithTimeout(ql::Background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto t = connectToTunnel(ctx, listener_, "::1", Entry(), HostOptions(14));
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill(dev->Pid(), SIGCONT);
  // Checked after SIGCONT: a failed ASSERT returns at once and would leave the device stopped.
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(ql::Is(t.error(), ql::ErrDeadlineExceeded())) << t.error().Message();
  EXPECT_LT(took, 2s);
}

// The device stops answering under a running tunnel: the idle time-out ends the connection, the
// forwarder waiting for a datagram fails, and the tunnel ends itself; closing never waits on it.
TEST_F(QuicTunnel, ADeviceThatStopsAnsweringEndsTheTunnel) {
  auto dev = StartDevice(15);
  ASSERT_TRUE(dev);
  quicTunnelOptions o = HostOptions(15);
  // Keep-alives every 100 ms hold an idle tunnel open while the device answers; when it stops, 600
  // ms without a packet end the connection.
  o.quic.KeepAlivePeriod = 100ms;
  o.quic.MaxIdleTimeout = 600ms;
  auto t = connectToTunnel(ql::Background(), listener_, "::1", Entry(), o);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // Traffic both ways while the device lives.
  auto curl = ql::testpeer::PeerProcess::Start({"/usr/sbin/ip", "netns", "exec", host_, "/usr/bin/curl", "-sS", "-g",
                                                "--max-time", "10", "-o", "/dev/null", "http://[fd00:15::1]:8080/file"});
  ASSERT_TRUE(curl.has_value());
  EXPECT_EQ(curl->Wait(15000), 0) << curl->Stderr();
  EXPECT_FALSE(t->Ended());
  ::kill(dev->Pid(), SIGSTOP);
  // Ended is polled for up to 5 seconds, well beyond the 600 ms time-out.
  const auto start = std::chrono::steady_clock::now();
  while (!t->Ended() && std::chrono::steady_clock::now() - start < 5s) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(t->Ended());
  // The device is still stopped here, so Close gets no answer from it and must return all the
  // same.
  const auto closeStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(t->Close().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - closeStart, 1s);
  ::kill(dev->Pid(), SIGCONT);
}

// The whole route from the device's address on: discovery, pairing with the simulator's untrusted
// tunnel service (python3-cryptography), its listener reply naming the QUIC device, the tunnel.
class QuicRoute : public QuicTunnel {
 protected:
  // A simulated device offering the pairing service as `name` with these options; the device
  // entry and discovery port come from it.
  void StartSim(const nlohmann::json& options, std::string name = std::string(untrustedTunnelServiceName)) {
    // The handler stays the tunnel service whatever name it is offered under; Failures uses
    // another name to make the lookup miss.
    nlohmann::json services = {{name, {{"kind", "xpc"}, {"handler", untrustedTunnelServiceName}, {"options", options}}}};
    auto s = ql::testsim::Simulator::Start(
        {{"devices", nlohmann::json::array({{{"product_version", "17.2"}, {"rsd", {{"services", services}}}}})}});
    ASSERT_TRUE(s) << s.error().Message();
    sim_.emplace(std::move(*s));
    const auto& info = sim_->Info()["rsd"][0];
    address_ = info["address"];
    rsdPort_ = info["port"];
    entry_.Properties.SerialNumber = sim_->Udid();
  }
  static std::string base64(const std::vector<uint8_t>& b) {
    // Four characters for every 3 bytes, rounded up: 91 bytes give 4 * 31 = 124. EVP_EncodeBlock
    // also writes a final zero byte, which lands on the string's own terminator.
    std::string out(4 * ((b.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), int(b.size()));
    return out;
  }
  // What the simulator is to answer after pairing: the port where the tunnel listens and the key
  // that its certificate must carry.
  nlohmann::json ListenerAt(int port, const std::vector<uint8_t>& key) {
    return {{"port", port}, {"listener", {{"devicePublicKey", base64(key)}}}};
  }

  std::optional<ql::testsim::Simulator> sim_;
  std::string address_;
  int rsdPort_ = 0;
  ios::DeviceEntry entry_;
};

TEST_F(QuicRoute, PairsThenCarriesHttp) {
  auto dev = StartDevice(16);
  ASSERT_TRUE(dev);
  // The port and key reach the host through the simulator's reply here; listener_ is not passed to
  // the connect call.
  StartSim(ListenerAt(int(listener_.TunnelPort), key_->publicDer));
  ASSERT_EQ(address_, "::1");  // where the QUIC device listens
  auto t = manualPairAndConnect(ql::Background(), address_, entry_, *pm_, HostOptions(16), rsdPort_);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Address, "fd00:16::1");
  EXPECT_EQ(t->RsdPort, 58783);
  EXPECT_EQ(t->Udid, sim_->Udid());
  EXPECT_EQ(dev->ReadLine().value_or(""), "handshake group=SECP256R1 alpn=RemotePairingTunnelProtocol clientcert=yes");
  EXPECT_EQ(dev->ReadLine().value_or(""), "first datagram 1024 zeros=1");
  // The body is thrown away and -w prints the number of bytes received, compared below with the
  // 1048576 of the file.
  auto curl = ql::testpeer::PeerProcess::Start({"/usr/sbin/ip", "netns", "exec", host_, "/usr/bin/curl", "-sS", "-g",
                                                "--max-time", "10", "-o", "/dev/null", "-w", "%{size_download}\n",
                                                "http://[fd00:16::1]:8080/file"});
  ASSERT_TRUE(curl.has_value());
  EXPECT_EQ(curl->ReadLine(15000).value_or(""), std::to_string(file_->size()));
  EXPECT_EQ(curl->Wait(5000), 0) << curl->Stderr();
  EXPECT_TRUE(t->Close().has_value());
  std::string line;
  while (auto l = dev->ReadLine(5000)) {
    line = *l;
    if (line.starts_with("closed")) break;
  }
  EXPECT_EQ(line, "closed by host application code=0 reason=");
}

TEST_F(QuicRoute, Failures) {
  // One device is enough for the three cases, because "other key" alone gets as far as connecting
  // to it.
  auto dev = StartDevice(17, kMtu, false);
  ASSERT_TRUE(dev);
  const Key other = deviceKey();
  struct Case {
    std::string name;
    nlohmann::json options;
    std::string service;
    // Limits the context; for "silent pairing" it is what ends the attempt.
    std::chrono::milliseconds timeout;
    std::string message;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"no service", ListenerAt(int(listener_.TunnelPort), key_->publicDer), "com.apple.other.service", 5s,
       "ManualPairAndConnectToTunnel: could not find port for 'com.apple.internal.dt.coredevice.untrusted.tunnelservice'"},
      {"silent pairing", {{"silent_after", "verify1"}}, std::string(untrustedTunnelServiceName), 500ms,
       "ManualPairAndConnectToTunnel: failed to pair device: ..."},
      {"other key", ListenerAt(int(listener_.TunnelPort), other.publicDer), std::string(untrustedTunnelServiceName), 5s,
       "ManualPairAndConnectToTunnel: failed to connect to tunnel: QUIC handshake failed: the device's certificate "
       "does not carry the device's public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSim(c.options, c.service);
    auto [ctx, cancel] = ql::WithTimeout(ql::Background(), c.timeout);
    const auto start = std::chrono::steady_clock::now();
    auto t = manualPairAndConnect(ctx, address_, entry_, *pm_, HostOptions(17), rsdPort_);
    ASSERT_FALSE(t.has_value());
    if (c.message.ends_with("...")) {
      // Drops the three dots and compares the start, since the rest of the text is left open.
      EXPECT_TRUE(t.error().Message().starts_with(c.message.substr(0, c.message.size() - 3))) << t.error().Message();
      EXPECT_TRUE(ql::Is(t.error(), ql::ErrDeadlineExceeded())) << t.error().Message();
      // For the 500 ms case this allows 2 seconds.
      EXPECT_LT(std::chrono::steady_clock::now() - start, c.timeout + 1500ms);
    } else {
      EXPECT_EQ(t.error().Message(), c.message);
    }
    // None of the cases gets as far as the adapter.
    EXPECT_EQ(setups_, 0);
    // Ends this simulator before the next case starts its own.
    sim_.reset();
  }
}

}  // namespace
}  // namespace ios::tunnel
