// The Wintun device under Wine, against the fake wintun.dll built beside this program: reads with
// their drops and cuts, the rings' errors, close while a read waits; and commands run with the
// system's process calls, against a fake netsh.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_wintun.h"
#include "platform/base/utf16.h"
#include "platform/tun/rate_juggler.h"
#include "platform/tun/tun.h"

namespace ql::tun {
namespace {

using namespace std::chrono_literals;

// Runs the Wintun device against a fake driver library inside the test process. A test creates an
// adapter, scripts its rings through the control functions collected here, reads or writes through
// the device, and then compares the results with the state the fake recorded. The fake keeps
// closed adapters and finds them by name, so the tests give their adapters different names. The
// later tests run commands against a fake netsh that logs its arguments to a file, and feed byte
// counts with made-up times to the rate measurement.
struct Fake {
  FakeWintunFailNextFn* FailNext;
  FakeWintunPushFn* Push;
  FakeWintunPushErrorFn* PushError;
  FakeWintunFailSendFn* FailSend;
  FakeWintunSentFn* Sent;
  FakeWintunStateFn* State;
};

// Loads the library and resolves the controls on first use, then returns the same table. The
// library is never unloaded, so the pointers stay valid. A missing library or control aborts the
// program, because no adapter test could run without it.
const Fake& F() {
  static Fake f = [] {
    HMODULE lib = LoadLibraryW(L"wintun.dll");
    if (!lib) std::abort();
    auto get = [&](const char* name) {
      void* p = reinterpret_cast<void*>(GetProcAddress(lib, name));
      if (!p) std::abort();
      return p;
    };
    return Fake{reinterpret_cast<FakeWintunFailNextFn*>(get("FakeWintunFailNext")),
                reinterpret_cast<FakeWintunPushFn*>(get("FakeWintunPush")),
                reinterpret_cast<FakeWintunPushErrorFn*>(get("FakeWintunPushError")),
                reinterpret_cast<FakeWintunFailSendFn*>(get("FakeWintunFailSend")),
                reinterpret_cast<FakeWintunSentFn*>(get("FakeWintunSent")),
                reinterpret_cast<FakeWintunStateFn*>(get("FakeWintunState"))};
  }();
  return f;
}

std::wstring W(std::string_view s) { return Widen(s).value(); }

// An unknown name fails the expectation and yields an all-zero state, so the caller goes on with
// defined values.
FakeWintunAdapterState StateOf(std::string_view name) {
  FakeWintunAdapterState st{};
  EXPECT_TRUE(F().State(W(name).c_str(), &st)) << name;
  return st;
}

// Fails when the adapter has no open session. An ASSERT in a helper leaves the helper alone, so
// the calling test still runs on after a failure.
void Push(std::string_view name, std::vector<uint8_t> packet) {
  ASSERT_TRUE(F().Push(W(name).c_str(), packet.data(), static_cast<DWORD>(packet.size())));
}

// Fills byte i with i * 7 + 3, cut to eight bits, and then puts first at the start, where the high
// nibble is the IP version. Packet(0x60, 3) gives 0x60, 10, 17; size 0 gives an empty packet.
std::vector<uint8_t> Packet(uint8_t first, size_t size) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  if (size) p[0] = first;
  return p;
}

// Returns null after a failed creation, which is why the callers assert on the pointer before
// using it.
std::shared_ptr<Device> Create(std::string_view name, int mtu = 1500) {
  auto dev = CreateTUNWithRequestedGUID(name, std::nullopt, mtu);
  EXPECT_TRUE(dev) << dev.error().Message();
  return dev ? *dev : nullptr;
}

// One packet into buf from offset.
BatchResult ReadOne(Device& dev, std::vector<uint8_t>& buf, int& size, int offset = 0) {
  std::span<uint8_t> bufs[1] = {buf};
  // Starts at -1, a value no packet length can have, so a size the device did not set stands out.
  int sizes[1] = {-1};
  BatchResult r = dev.Read(bufs, sizes, offset);
  size = sizes[0];
  return r;
}

// Waits (briefly) until the adapter's receive ring has been found empty `polls` times.
bool WaitForEmptyPolls(std::string_view name, int polls) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms))
    if (StateOf(name).emptyPolls >= polls) return true;
  return false;
}

TEST(NativeTunTest, CreatesTheAdapterWithItsRingsAndReportsItsMTU) {
  struct Case {
    int mtu;
    int reported;
  } cases[] = {{0, 1420}, {-7, 1420}, {1280, 1280}, {9000, 9000}};
  for (const auto& c : cases) {
    // A name for each size, so StateOf finds the adapter of this case.
    const std::string name = fmt::format("mtu{}", c.mtu);
    auto dev = Create(name, c.mtu);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->MTU().value(), c.reported) << c.mtu;
    EXPECT_EQ(dev->Name().value(), name);
    EXPECT_EQ(dev->BatchSize(), 1);
    EXPECT_EQ(dev->File(), reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE));
    FakeWintunAdapterState st = StateOf(name);
    // 0x800000 bytes is 8 MiB.
    EXPECT_EQ(st.capacity, 0x800000u);
    EXPECT_EQ(std::wstring(st.tunnelType), L"WireGuard");
    EXPECT_FALSE(st.guidGiven);
    EXPECT_TRUE(st.open && st.sessionOpen);
    ASSERT_TRUE(dev->Close());
    st = StateOf(name);
    EXPECT_FALSE(st.open || st.sessionOpen) << "close ends the session and removes the adapter";
    EXPECT_EQ(dev->events().Next(), std::nullopt) << "the events queue ends with the device";
  }
}

TEST(NativeTunTest, PassesARequestedGUIDAndRefusesAMalformedOne) {
  // Braces and mixed upper and lower case are accepted.
  auto dev = CreateTUNWithRequestedGUID("guid", "{0123ABCD-4567-89ab-cdef-0011223344FF}", 0);
  ASSERT_TRUE(dev) << dev.error().Message();
  FakeWintunAdapterState st = StateOf("guid");
  ASSERT_TRUE(st.guidGiven);
  EXPECT_EQ(st.guid.Data1, 0x0123ABCDu);
  EXPECT_EQ(st.guid.Data2, 0x4567);
  EXPECT_EQ(st.guid.Data3, 0x89ab);
  // The last 16 hex digits are stored as bytes in the order they are written, while the first
  // three groups are compared as numbers.
  const uint8_t tail[8] = {0xcd, 0xef, 0x00, 0x11, 0x22, 0x33, 0x44, 0xff};
  EXPECT_EQ(std::memcmp(st.guid.Data4, tail, 8), 0);
  (void)(*dev)->Close();

  // The first is one digit short, the second has a plus sign where a hyphen belongs, and the third
  // ends in a G, which is not a hex digit.
  for (const char* bad : {"0123ABCD-4567-89ab-cdef-0011223344F", "{0123ABCD-4567-89ab-cdef+0011223344FF}",
                          "0123ABCD-4567-89ab-cdef-0011223344FG"}) {
    auto r = CreateTUNWithRequestedGUID("badguid", std::string(bad), 0);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 can match at the very start alone, so a result of 0 means the message
    // begins with this text.
    EXPECT_EQ(r.error().Message().rfind("Error creating interface: bad adapter GUID", 0), 0u) << r.error().Message();
  }
  FakeWintunAdapterState none{};
  // The fake reports 0 just for names that were never created, so this shows the GUID was refused
  // before the library was asked for an adapter.
  EXPECT_FALSE(F().State(L"badguid", &none)) << "no adapter is made for a malformed GUID";
}

TEST(NativeTunTest, CreateAndSessionFailuresCarryTheSystemsReason) {
  // The planned failure is used up by the next creation and does not reach the second half of the
  // test.
  F().FailNext(0, ERROR_ACCESS_DENIED);
  auto r = CreateTUNWithRequestedGUID("nocreate", std::nullopt, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("Error creating interface: ", 0), 0u) << r.error().Message();
  // The system's wording may vary, so the test asks that some text follows the prefix and does not
  // compare it.
  EXPECT_GT(r.error().Message().size(), std::string("Error creating interface: ").size());

  // Here the adapter is created and the session start fails, so an adapter exists that has to be
  // closed again.
  F().FailNext(1, ERROR_NOT_ENOUGH_MEMORY);
  r = CreateTUNWithRequestedGUID("nosession", std::nullopt, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("Error starting session: ", 0), 0u) << r.error().Message();
  FakeWintunAdapterState st = StateOf("nosession");
  EXPECT_FALSE(st.open) << "a failed session closes its adapter";
}

TEST(NativeTunTest, ReadsIPv6DroppingOtherPacketsAndCuttingLongOnes) {
  auto dev = Create("reads");
  ASSERT_TRUE(dev);
  const auto ipv4 = Packet(0x45, 60);
  const auto shortV6 = Packet(0x60, 40);
  const auto longV6 = Packet(0x6f, 100);
  // All six packets are queued before the first read, so that read has to pass over three of them
  // to reach shortV6.
  Push("reads", ipv4);
  Push("reads", {});                 // empty
  Push("reads", Packet(0x50, 30));   // high nibble 5
  Push("reads", shortV6);
  Push("reads", Packet(0x06, 30));   // 6 in the low nibble only
  Push("reads", longV6);

  // With an offset of 4 the 68 bytes leave room for 64. The 0xee filling reveals a write in front
  // of the offset.
  std::vector<uint8_t> buf(68, 0xee);
  int size = 0;
  BatchResult r = ReadOne(*dev, buf, size, 4);
  ASSERT_TRUE(r.err) << r.err.error().Message();
  ASSERT_EQ(r.count, 1);
  ASSERT_EQ(size, 40);
  EXPECT_TRUE(std::equal(shortV6.begin(), shortV6.end(), buf.begin() + 4));
  EXPECT_EQ(buf[0], 0xee) << "nothing is written before the offset";

  // Passes over the 0x06 packet and takes the 100-byte one, of which 64 bytes fit.
  r = ReadOne(*dev, buf, size, 4);
  ASSERT_TRUE(r.err) << r.err.error().Message();
  ASSERT_EQ(size, 64) << "cut to the room after the offset";
  EXPECT_TRUE(std::equal(longV6.begin(), longV6.begin() + 64, buf.begin() + 4));
  EXPECT_EQ(StateOf("reads").held, 0) << "every packet's ring space is given back, dropped ones too";

  // The offset equals the buffer's size, so no room is left; that is an error and not a read of
  // zero bytes.
  r = ReadOne(*dev, buf, size, 68);
  EXPECT_FALSE(r.err) << "no room after the offset";

  // Through the byte stream: dropped the same way, cut to the caller's buffer.
  auto wrapper = initTUNwrapper(dev);
  ASSERT_TRUE(wrapper) << wrapper.error().Message();
  Push("reads", ipv4);
  Push("reads", longV6);
  std::vector<uint8_t> small(30);
  auto got = (*wrapper)->Read(small);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 30u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), longV6.begin()));
  ASSERT_TRUE((*wrapper)->Close());
  // Closing the wrapper has to close the device beneath it, adapter included.
  EXPECT_FALSE(StateOf("reads").open);
}

TEST(NativeTunTest, RingErrorsEndTheRead) {
  // The prefix is checked for the errors that are not a close; ERROR_HANDLE_EOF is the one that
  // must read as ErrClosed.
  struct Case {
    DWORD err;
    std::string prefix;
    bool closed;
  } cases[] = {{ERROR_HANDLE_EOF, "", true},
               {ERROR_INVALID_DATA, "Send ring corrupt", false},
               {ERROR_INVALID_PARAMETER, "Read failed: ", false}};
  auto dev = Create("ringerr");
  ASSERT_TRUE(dev);
  for (const auto& c : cases) {
    // The three errors go through one device. The push needs an open session, so it also shows
    // that the error before it ended the read and not the session.
    ASSERT_TRUE(F().PushError(L"ringerr", c.err));
    std::vector<uint8_t> buf(1500);
    int size = 0;
    BatchResult r = ReadOne(*dev, buf, size);
    ASSERT_FALSE(r.err) << c.err;
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(Is(r.err.error(), ErrClosed()), c.closed) << r.err.error().Message();
    if (!c.closed) {
      EXPECT_EQ(r.err.error().Message().rfind(c.prefix, 0), 0u) << r.err.error().Message();
      if (c.prefix == "Read failed: ") {
        EXPECT_GT(r.err.error().Message().size(), c.prefix.size());
      }
    }
  }
  (void)dev->Close();
}

TEST(NativeTunTest, WritesEveryPacketFromTheOffsetAndDropsOnesThatFindTheRingFull) {
  auto dev = Create("writes");
  ASSERT_TRUE(dev);
  std::vector<std::vector<uint8_t>> packets;
  // Different lengths, so a packet that was swapped or dropped shows up in the comparison.
  for (size_t n : {50, 70, 90, 20}) packets.push_back(Packet(0x60, n));
  std::vector<std::span<const uint8_t>> bufs(packets.begin(), packets.end());
  // Gives the i-th packet the fake was sent, or an empty vector when there is none.
  auto sent = [&](int i) {
    std::vector<uint8_t> out(2000);
    int n = F().Sent(L"writes", i, out.data(), static_cast<DWORD>(out.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  };

  // Second packet meets a full ring.
  ASSERT_TRUE(F().FailSend(L"writes", 0));
  // The script reads: first allocation succeeds, second finds the ring full, and the third has no
  // entry left and succeeds.
  ASSERT_TRUE(F().FailSend(L"writes", ERROR_BUFFER_OVERFLOW));
  BatchResult r = dev->Write(std::span(bufs).first(3), 2);
  ASSERT_TRUE(r.err) << r.err.error().Message();
  // The dropped packet counts as handled, so the count is 3 although 2 packets were sent.
  EXPECT_EQ(r.count, 3);
  ASSERT_EQ(StateOf("writes").sent, 2);
  EXPECT_EQ(sent(0), std::vector<uint8_t>(packets[0].begin() + 2, packets[0].end()));
  // The second packet sent is the third one given, so the write went on after the drop. Offset 2
  // leaves 88 of its 90 bytes.
  EXPECT_EQ(sent(1), std::vector<uint8_t>(packets[2].begin() + 2, packets[2].end()));

  struct Case {
    DWORD err;
    bool closed;
    std::string prefix;
  } cases[] = {{ERROR_HANDLE_EOF, true, ""}, {ERROR_INVALID_PARAMETER, false, "Write failed: "}};
  for (const auto& c : cases) {
    ASSERT_TRUE(F().FailSend(L"writes", 0));
    // The first packet goes out and the second meets this error, which has to stop the write
    // before the remaining two.
    ASSERT_TRUE(F().FailSend(L"writes", c.err));
    r = dev->Write(bufs, 0);
    ASSERT_FALSE(r.err) << c.err;
    EXPECT_EQ(r.count, 1) << "the packets handled before the error";
    EXPECT_EQ(Is(r.err.error(), ErrClosed()), c.closed) << r.err.error().Message();
    if (!c.closed) {
      EXPECT_EQ(r.err.error().Message().rfind(c.prefix, 0), 0u) << r.err.error().Message();
      EXPECT_GT(r.err.error().Message().size(), c.prefix.size());
    }
  }
  // Two packets from the first write and one from each of the two failing writes.
  EXPECT_EQ(StateOf("writes").sent, 4);
  (void)dev->Close();
}

// The peer goes quiet: the read sleeps on the event (one look at the empty ring, no busy loop),
// a packet wakes it, and Close wakes the next one with the closed error.
TEST(NativeTunTest, AWaitingReadWakesForAPacketAndForClose) {
  auto dev = Create("waits");
  ASSERT_TRUE(dev);
  std::vector<uint8_t> buf(1500);
  std::atomic<int> size{0};
  // Plain objects written by the reader thread, so the test looks at them after join(). The
  // atomics are for what is checked while the thread still runs.
  BatchResult first, second;
  std::atomic<bool> firstDone{false};
  std::thread reader([&] {
    int n = 0;
    first = ReadOne(*dev, buf, n);
    size = n;
    firstDone = true;
    second = ReadOne(*dev, buf, n);
  });
  // The first empty receive shows that the reader has reached the point where it starts to wait.
  ASSERT_TRUE(WaitForEmptyPolls("waits", 1));
  std::this_thread::sleep_for(30ms);
  // The pause gives a read that polls time to raise the count above 1.
  EXPECT_EQ(StateOf("waits").emptyPolls, 1) << "an idle read waits on the event instead of polling";
  EXPECT_FALSE(firstDone);
  const auto v6 = Packet(0x60, 48);
  Push("waits", v6);
  // The second empty receive belongs to the second read, so the first has returned by then and
  // firstDone is already set.
  ASSERT_TRUE(WaitForEmptyPolls("waits", 2));  // the second read is waiting
  EXPECT_TRUE(firstDone);

  ASSERT_TRUE(dev->Close());
  reader.join();
  ASSERT_TRUE(first.err) << first.err.error().Message();
  EXPECT_EQ(size, 48);
  // Both reads use the same buffer, but the second ends without a packet, so the bytes of the
  // first are still there.
  EXPECT_TRUE(std::equal(v6.begin(), v6.end(), buf.begin()));
  ASSERT_FALSE(second.err);
  EXPECT_TRUE(Is(second.err.error(), ErrClosed())) << second.err.error().Message();
  EXPECT_FALSE(StateOf("waits").sessionOpen);

  EXPECT_TRUE(dev->Close()) << "a second close does nothing";
  int n = 0;
  BatchResult r = ReadOne(*dev, buf, n);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(!r.err && Is(r.err.error(), ErrClosed()));
  std::span<const uint8_t> out[1] = {v6};
  r = dev->Write(out, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(!r.err && Is(r.err.error(), ErrClosed()));
}

// Close from one thread while two others read and write in a loop: both end with the closed
// error, and the session ends only after they left.
TEST(NativeTunTest, CloseWaitsForReadsAndWritesInProgress) {
  // A few rounds: the close lands at a different point of the calls each time.
  for (int round = 0; round < 5; ++round) {
    const std::string name = fmt::format("busy{}", round);
    auto dev = Create(name);
    ASSERT_TRUE(dev);
    std::atomic<bool> readerClosed{false}, writerClosed{false};
    std::thread reader([&] {
      std::vector<uint8_t> buf(1500);
      for (;;) {
        int n = 0;
        BatchResult r = ReadOne(*dev, buf, n);
        if (!r.err) {
          // Records whether the loop ended with the closed error, so that any other error fails
          // the test after the join.
          readerClosed = Is(r.err.error(), ErrClosed());
          return;
        }
      }
    });
    std::thread writer([&] {
      const auto p = Packet(0x60, 64);
      std::span<const uint8_t> bufs[1] = {p};
      // Converted once, outside the loop, to keep the writer busy with ring calls.
      const std::wstring wname = W(name);
      for (;;) {
        BatchResult r = dev->Write(bufs, 0);
        if (!r.err) {
          writerClosed = Is(r.err.error(), ErrClosed());
          return;
        }
        // Some traffic for the reader too.
        (void)F().Push(wname.c_str(), p.data(), static_cast<DWORD>(p.size()));
      }
    });
    // Waits until the writer has sent at least 50 packets, 100 in the second round and up to 250
    // in the fifth, so the close meets running calls. After 5 seconds it goes on regardless.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         StateOf(name).sent < 50 * (round + 1) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(dev->Close());
    // Checked before the joins: once Close returns, the session must be over even though the
    // threads may not have finished.
    EXPECT_FALSE(StateOf(name).sessionOpen);
    reader.join();
    writer.join();
    EXPECT_TRUE(readerClosed);
    EXPECT_TRUE(writerClosed);
    // The fake counts receives, releases, allocations and sends made on an ended session, so zero
    // means Close let the running calls leave first.
    EXPECT_EQ(StateOf(name).callsAfterEnd, 0) << "no ring call after the session ended";
  }
}

// Commands on Windows, through a fake netsh beside this program: it logs its arguments (joined
// by "|") to <program>.log and fails, the way netsh does, on an argument holding the text of
// <program>.fail.
class RunCmdWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string path = Narrow(std::wstring_view(self, n));
    netsh_ = path.substr(0, path.find_last_of("\\/") + 1) + QL_FAKE_NETSH;
    // The fake appends to its log, so lines from an earlier run would be counted as calls of this
    // test. A trigger file left behind would make the first command fail.
    DeleteFileW(W(netsh_ + ".log").c_str());
    DeleteFileW(W(netsh_ + ".fail").c_str());
  }
  void TearDown() override { DeleteFileW(W(netsh_ + ".fail").c_str()); }
  // One line per run of the fake, in the order of the runs, failed ones included; empty when there
  // is no log.
  std::vector<std::string> Calls() {
    std::ifstream f(netsh_ + ".log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  std::string netsh_;
};

TEST_F(RunCmdWindowsTest, PassesEachArgumentWholeAndCarriesTheProgramsErrorOutput) {
  // The space in "tun 0" shows whether the argument is quoted on the command line; unquoted, it
  // would be logged as tun|0.
  const std::vector<std::string> setAddress = {netsh_, "interface", "ipv6", "set", "address", "tun 0", "fd00::bad/64"};
  ASSERT_TRUE(runCmd(setAddress));
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next command starts. The fake reads a single line, so the newline is not part of the text it
  // looks for.
  std::ofstream(netsh_ + ".fail") << "fd00::bad\n";
  auto st = runCmd(setAddress);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "runCmd: failed to exeute command (stderr: The parameter is incorrect: fd00::bad/64): exit status 1");
  // The fake writes its log before it fails, so both runs leave the same line.
  EXPECT_EQ(Calls(), (std::vector<std::string>(2, "interface|ipv6|set|address|tun 0|fd00::bad/64")));

  // No such program exists, so the error comes from starting it, with nothing on its error output.
  st = runCmd(std::vector<std::string>{netsh_ + ".missing.exe", "interface"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("runCmd: failed to exeute command (stderr: ): start ", 0), 0u)
      << st.error().Message();
}

TEST(RateJugglerTest, MeasuresOverHalfSecondWindowsAndTrustsARateForOneSecond) {
  rateJuggler rate;
  rate.nextStartTime = 1'000'000'000;
  // 0.2 s is less than the half-second window, so the bytes are kept for the next update and no
  // rate is published.
  rate.update(30'000'000, 1'200'000'000);  // 0.2 s in: only counted
  EXPECT_EQ(rate.current, 0u);
  EXPECT_EQ(rate.nextByteCount, 30'000'000u);
  // The two updates add up to 60,000,000 bytes in 0.5 s, which is 120,000,000 per second.
  // Publishing clears the count and starts the next window at this time.
  rate.update(30'000'000, 1'500'000'000);  // 60 MB over 0.5 s
  EXPECT_EQ(rate.current, 120'000'000u);
  EXPECT_EQ(rate.nextByteCount, 0u);
  EXPECT_EQ(rate.nextStartTime, 1'500'000'000);

  // The rate was published at 1.5 s and holds for one second with the end included: 2.5 s still
  // allows spinning, and one nanosecond later does not.
  struct Case {
    int64_t start;
    bool spin;
  } cases[] = {{1'600'000'000, true}, {2'500'000'000, true}, {2'500'000'001, false}};
  for (const auto& c : cases) EXPECT_EQ(rate.spinAllowed(c.start), c.spin) << c.start;

  rate.update(40'000'000, 2'500'000'000);  // 40 MB over 1 s: below the spinning rate
  EXPECT_EQ(rate.current, 40'000'000u);
  // The new rate is just 0.1 s old here, so the refusal comes from its size and not from its age.
  EXPECT_FALSE(rate.spinAllowed(2'600'000'000));

  // While another caller publishes, a late one only counts.
  rate.changing = true;
  // 1.5 s have passed since the window began, long enough to publish, but the flag is set, so the
  // rate stays and the 1000 bytes are added to the count.
  rate.update(1000, 4'000'000'000);
  EXPECT_EQ(rate.current, 40'000'000u);
  EXPECT_EQ(rate.nextByteCount, 1000u);
}

}  // namespace
}  // namespace ql::tun
