// The Wintun adapter as a packet device. wintun.dll is loaded at run time, from the program's
// folder or the system folder only (never the working folder, where anyone may drop a DLL), and
// stays loaded for the process: adapters may outlive any one caller.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/system_text.h"
#include "platform/base/utf16.h"
#include "platform/tun/rate_juggler.h"
#include "platform/tun/tun.h"

namespace ql::tun {
namespace {

// Our own declarations of the library's entry points, as far as we use them.
using AdapterHandle = void*;
using SessionHandle = void*;
// LoadWintun fills this table by name from the DLL, and NativeTun makes its session, adapter and
// packet calls through it. The signatures and the WINAPI convention must match the DLL exactly,
// because the cast that stores each address checks nothing.
struct WintunApi {
  AdapterHandle(WINAPI* CreateAdapter)(const wchar_t* name, const wchar_t* tunnelType, const GUID* requested);
  void(WINAPI* CloseAdapter)(AdapterHandle adapter);
  SessionHandle(WINAPI* StartSession)(AdapterHandle adapter, DWORD capacity);
  void(WINAPI* EndSession)(SessionHandle session);
  HANDLE(WINAPI* GetReadWaitEvent)(SessionHandle session);
  BYTE*(WINAPI* ReceivePacket)(SessionHandle session, DWORD* size);
  void(WINAPI* ReleaseReceivePacket)(SessionHandle session, const BYTE* packet);
  BYTE*(WINAPI* AllocateSendPacket)(SessionHandle session, DWORD size);
  void(WINAPI* SendPacket)(SessionHandle session, const BYTE* packet);
};

constexpr const wchar_t* kWintunTunnelType = L"WireGuard";
// Handed to StartSession as the ring size: 0x800000 is 8,388,608 bytes, or 8 MiB. Wintun takes
// only powers of two here, so a new value has to keep to that.
constexpr DWORD kRingCapacity = 0x800000;
constexpr int kDefaultMTU = 1420;
constexpr int64_t kSpinNs = 12'500;


Error SystemError(DWORD code) { return Error(SystemErrorText(code)); }

// Loads the library once it is there; a failed load is tried again on the next call, so placing
// the DLL later needs no restart.
Result<const WintunApi*> LoadWintun() {
  // The lock makes concurrent first callers load the library once. The table is static, so the
  // pointer given out stays valid for every device that keeps it.
  static std::mutex mu;
  static WintunApi api;
  static bool loaded = false;
  std::lock_guard lock(mu);
  if (loaded) return &api;
  HMODULE lib = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) {
    Error cause = SystemError(GetLastError());
    return Fail(Wrapf(cause, "load wintun.dll: {}", cause));
  }
  // Collected in a local table first, so api changes only once every entry point has been found.
  WintunApi found{};
  bool missing = false;
  std::string missingName;
  // Takes the pointer type from the field it fills, so each entry needs only its exported name.
  // Only the first name not found is kept for the error text.
  auto get = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
    if (!fn && !missing) {
      missing = true;
      missingName = name;
    }
  };
  get(found.CreateAdapter, "WintunCreateAdapter");
  get(found.CloseAdapter, "WintunCloseAdapter");
  get(found.StartSession, "WintunStartSession");
  get(found.EndSession, "WintunEndSession");
  get(found.GetReadWaitEvent, "WintunGetReadWaitEvent");
  get(found.ReceivePacket, "WintunReceivePacket");
  get(found.ReleaseReceivePacket, "WintunReleaseReceivePacket");
  get(found.AllocateSendPacket, "WintunAllocateSendPacket");
  get(found.SendPacket, "WintunSendPacket");
  // Letting go of the unusable library leaves loaded false, so the next call starts over from
  // LoadLibraryExW.
  if (missing) {
    FreeLibrary(lib);
    return Fail(Errorf("wintun.dll has no {}", missingName));
  }
  api = found;
  loaded = true;
  return &api;
}

// A steady clock, so setting the system time cannot stretch or cut short the spin in Read. Only
// differences between two values mean anything.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", braces optional.
std::optional<GUID> ParseGUID(std::string_view text) {
  // Both braces must be there to be stripped: 38 characters become 36, while text with a single
  // brace has 37 and is refused by the next line.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t b = 0;
  // The dashes stand at 8, 13, 18 and 23, so the groups between them have even lengths and a pair
  // never straddles a dash. The last pair starts at 34, which keeps text[i + 1] in range, and the
  // 16 pairs fill bytes exactly.
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i++] != '-') return std::nullopt;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // The text has the most significant byte first, while the first three fields are native
  // integers, so they are put together by shifting: "00112233-4455-..." gives Data1 = 0x00112233
  // and Data2 = 0x4455. Data4 is a plain byte array and is copied in order.
  GUID g{};
  g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

// Wintun reports no device events: the queue only ends when the device closes.
class EventQueue : public Device::Events {
 public:
  // Blocks until Close has run. After that it returns nullopt at once, however often it is called,
  // since closed_ is never set back.
  std::optional<Event> Next() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return std::nullopt;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Owns the adapter from construction and the session from Start, and releases both in Close. Read
// and Write use the session without a lock around it; they count themselves in running_ instead,
// and Close waits for that count to reach zero before it frees anything.
class NativeTun final : public Device {
 public:
  NativeTun(const WintunApi* api, AdapterHandle wt, std::string name, int mtu)
      : api_(api), wt_(wt), name_(std::move(name)), forcedMTU_(mtu > 0 ? mtu : kDefaultMTU) {}
  ~NativeTun() override { (void)Close(); }

  // Takes the session; the caller closes the adapter when this fails.
  Status Start() {
    // Must succeed before Read or Write is called, as both use session_ unchecked. The wait event
    // belongs to the session, so Close does not close it separately.
    session_ = api_->StartSession(wt_, kRingCapacity);
    if (!session_) return Fail(SystemError(GetLastError()));
    readWait_ = api_->GetReadWaitEvent(session_);
    return {};
  }

  int BatchSize() override { return 1; }
  Status Close() override;
  Events& events() override { return events_; }
  intptr_t File() override { return reinterpret_cast<intptr_t>(handle_); }
  Result<int> MTU() override { return forcedMTU_; }
  Result<std::string> Name() override { return name_; }
  BatchResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override;
  BatchResult Write(std::span<const std::span<const uint8_t>> bufs, int offset) override;

 private:
  // Counts a Read or Write in progress for as long as it lives.
  class Running {
   public:
    // Counted before the caller looks at close_, while Close sets close_ before it waits for the
    // count. So a call either sees the flag and leaves, or Close waits for it.
    explicit Running(NativeTun& t) : t_(t) {
      std::lock_guard lock(t_.runningMu_);
      ++t_.running_;
    }
    ~Running() {
      std::lock_guard lock(t_.runningMu_);
      // Notified with the lock still held: Close cannot return, and the object cannot go away,
      // until this destructor has let go of the mutex.
      if (--t_.running_ == 0) t_.runningDone_.notify_all();
    }

   private:
    NativeTun& t_;
  };

  const WintunApi* api_;
  AdapterHandle wt_;
  std::string name_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  rateJuggler rate_;
  SessionHandle session_ = nullptr;
  HANDLE readWait_ = nullptr;
  EventQueue events_;
  std::mutex runningMu_;
  std::condition_variable runningDone_;
  int running_ = 0;
  std::once_flag closeOnce_;
  std::atomic<bool> close_{false};
  int forcedMTU_;
};

// The steps run once; a second caller, the destructor included, waits in call_once until the first
// has finished and then returns success.
Status NativeTun::Close() {
  std::call_once(closeOnce_, [&] {
    close_.store(true);
    // Wakes a Read that sleeps on the event; it loops, sees close_ and leaves. The handle is null
    // when Start failed or never ran.
    if (readWait_) SetEvent(readWait_);
    {
      std::unique_lock lock(runningMu_);
      runningDone_.wait(lock, [&] { return running_ == 0; });
    }
    // The session goes before the adapter it runs on, and only now that no Read or Write can still
    // hold a pointer into its rings.
    if (session_) api_->EndSession(session_);
    if (wt_) api_->CloseAdapter(wt_);
    events_.Close();
  });
  return {};
}

BatchResult NativeTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
  Running running(*this);
  if (close_.load()) return {0, Fail(ErrDeviceClosed())};
  // An offset equal to the buffer's size is refused too, so room holds at least one byte.
  if (bufs.empty() || sizes.empty() || offset < 0 || static_cast<size_t>(offset) >= bufs[0].size())
    return {0, Fail(Errorf("Read failed: no room after offset {}", offset))};
  const std::span<uint8_t> room = bufs[0].subspan(static_cast<size_t>(offset));
  int64_t start = NowNs();
  bool spin = rate_.spinAllowed(start);
  for (;;) {
    if (close_.load()) return {0, Fail(ErrDeviceClosed())};
    DWORD size = 0;
    if (BYTE* packet = api_->ReceivePacket(session_, &size)) {
      // A packet longer than the room is cut: 1500 bytes into 1400 gives sizes[0] = 1400, and the
      // rest is lost.
      const size_t n = std::min<size_t>(size, room.size());
      std::memcpy(room.data(), packet, n);
      sizes[0] = static_cast<int>(n);
      // Looked at before the release, after which the packet's memory belongs to the ring again.
      // The IP version is the high half of the first byte: 0x60 gives 6, 0x45 gives 4.
      const bool ipv6 = size > 0 && (packet[0] >> 4) == 6;
      api_->ReleaseReceivePacket(session_, packet);
      // Dropped packets count towards the rate as well, because this comes before the IPv6 test.
      rate_.update(n, NowNs());
      // The system sends IPv4 and other traffic into every adapter; the tunnel carries IPv6 only.
      if (!ipv6) continue;
      return {1, {}};
    }
    // Saved at once, since later system calls may overwrite the thread's last error.
    const DWORD err = GetLastError();
    switch (err) {
      case ERROR_NO_MORE_ITEMS:
        // Spinning saves the cost of sleeping and waking when the next packet is near. The
        // continue belongs to the outer for loop, so the ring and close_ are checked again on each
        // turn.
        if (spin && NowNs() - start < kSpinNs) {
          YieldProcessor();
          continue;
        }
        // Looked at again here: a receive may reset the event that Close has just set.
        if (close_.load()) return {0, Fail(ErrDeviceClosed())};
        if (WaitForSingleObject(readWait_, INFINITE) == WAIT_FAILED) {
          Error cause = SystemError(GetLastError());
          return {0, Fail(Wrapf(cause, "Read failed: {}", cause))};
        }
        // Woken: traffic may have picked up meanwhile, so the spin is judged afresh.
        start = NowNs();
        spin = rate_.spinAllowed(start);
        continue;
      // Wintun's sign that the adapter is going away, reported to the caller like an ordinary
      // close.
      case ERROR_HANDLE_EOF:
        return {0, Fail(ErrDeviceClosed())};
      case ERROR_INVALID_DATA:
        return {0, Fail("Send ring corrupt")};
      default: {
        Error cause = SystemError(err);
        return {0, Fail(Wrapf(cause, "Read failed: {}", cause))};
      }
    }
  }
}

// Sends each buffer as one packet, in order. On an error the count returned tells how many buffers
// were dealt with before the failing one.
BatchResult NativeTun::Write(std::span<const std::span<const uint8_t>> bufs, int offset) {
  Running running(*this);
  if (close_.load()) return {0, Fail(ErrDeviceClosed())};
  if (offset < 0) return {0, Fail(Errorf("Write failed: offset {}", offset))};
  int done = 0;
  for (const auto& buf : bufs) {
    if (static_cast<size_t>(offset) > buf.size())
      return {done, Fail(Errorf("Write failed: offset {} past a {}-byte buffer", offset, buf.size()))};
    const std::span<const uint8_t> packet = buf.subspan(static_cast<size_t>(offset));
    rate_.update(packet.size(), NowNs());
    BYTE* space = api_->AllocateSendPacket(session_, static_cast<DWORD>(packet.size()));
    if (!space) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) return {done, Fail(ErrDeviceClosed())};
      // Ring full: the packet is lost, as a congested link would lose it; TCP sends it again.
      if (err == ERROR_BUFFER_OVERFLOW) {
        // Counted as done, so a full ring neither fails the batch nor stops the packets after it.
        ++done;
        continue;
      }
      Error cause = SystemError(err);
      return {done, Fail(Wrapf(cause, "Write failed: {}", cause))};
    }
    // The copy must be finished before SendPacket, which hands the space over to the driver.
    std::memcpy(space, packet.data(), packet.size());
    api_->SendPacket(session_, space);
    ++done;
  }
  return {done, {}};
}

}  // namespace

Result<std::shared_ptr<Device>> CreateTUNWithRequestedGUID(std::string_view name,
                                                           std::optional<std::string> requestedGUID, int mtu) {
  auto api = LoadWintun();
  if (!api) return Fail(Wrapf(api.error(), "Error creating interface: {}", api.error()));
  std::optional<GUID> guid;
  if (requestedGUID) {
    guid = ParseGUID(*requestedGUID);
    // At most 64 characters of the bad text are quoted, which keeps the message short.
    if (!guid) return Fail(Errorf("Error creating interface: bad adapter GUID {:?}", requestedGUID->substr(0, 64)));
  }
  auto wide = Widen(name);
  if (!wide) return Fail(Wrapf(wide.error(), "Error creating interface: {}", wide.error()));
  // Without a requested GUID a null pointer is passed, which leaves the choice to Wintun.
  AdapterHandle wt = (*api)->CreateAdapter(wide->c_str(), kWintunTunnelType, guid ? &*guid : nullptr);
  if (!wt) {
    Error cause = SystemError(GetLastError());
    return Fail(Wrapf(cause, "Error creating interface: {}", cause));
  }
  // From here the device owns the adapter, so a later failure goes through its Close and not
  // through CloseAdapter directly.
  auto tun = std::make_shared<NativeTun>(*api, wt, std::string(name), mtu);
  if (auto st = tun->Start(); !st) {
    // Closing ends no session (there is none), removes the adapter and ends the events queue.
    (void)tun->Close();
    return Fail(Wrapf(st.error(), "Error starting session: {}", st.error()));
  }
  return std::shared_ptr<Device>(std::move(tun));
}

}  // namespace ql::tun
