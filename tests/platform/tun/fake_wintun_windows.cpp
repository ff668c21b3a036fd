// A stand-in wintun.dll for the device's tests: the library's entry points as the device calls
// them, over in-memory rings, plus the controls of fake_wintun.h.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_wintun.h"

namespace {

// Keeps network adapters in memory behind one mutex and lets a test play the system's side of
// them. A packet pushed by a control waits in rx until a receive moves it to held, and the release
// drops it; a send allocation parks a buffer in pending, and the send moves it to sent, where a
// control can copy it out. The adapter pointer doubles as the session handle, so one object
// carries the state through create, start, end and close. Scripted errors reach the caller through
// SetLastError and a null return.
struct Entry {
  std::vector<uint8_t> bytes;
  DWORD err = 0;  // nonzero: the receive fails with it
};

struct Adapter {
  std::wstring name;
  FakeWintunAdapterState state{};
  HANDLE readWait = nullptr;
  std::deque<Entry> rx;
  std::deque<DWORD> txErrors;
  // Release and send find a buffer by comparing its data() pointer, so the bytes must stay where
  // they are while the caller holds them.
  std::list<std::vector<uint8_t>> held;     // received, not released
  std::list<std::vector<uint8_t>> pending;  // allocated, not sent
  std::vector<std::vector<uint8_t>> sent;
};

std::mutex mu;
std::vector<std::unique_ptr<Adapter>> adapters;  // never freed: handles stay valid for the process
// One-shot errors: the next create or start that sees a nonzero value reports it, clears it and
// fails.
DWORD failCreate = 0, failStart = 0;

// The caller holds mu. The search runs from the newest adapter back and also finds closed ones, so
// a test can still inspect an adapter after its close.
Adapter* Find(const wchar_t* name) {
  for (auto it = adapters.rbegin(); it != adapters.rend(); ++it)
    if ((*it)->name == name) return it->get();
  return nullptr;
}

// The session of a ring call; counts calls made after the session ended.
Adapter* Session(void* session) {
  auto* a = static_cast<Adapter*>(session);
  if (!a->state.sessionOpen) ++a->state.callsAfterEnd;
  return a;
}

// Looks at the newest adapter of the name alone: if its session is not open the result is null,
// even when an older one has an open session.
Adapter* Live(const wchar_t* name) {
  Adapter* a = Find(name);
  return a && a->state.sessionOpen ? a : nullptr;
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* type, const GUID* guid) {
  std::lock_guard lock(mu);
  if (failCreate) {
    SetLastError(failCreate);
    failCreate = 0;
    return nullptr;
  }
  auto a = std::make_unique<Adapter>();
  a->name = name;
  a->state.open = 1;
  // At most 31 characters are copied into the zeroed array, so the 32nd stays the terminator.
  wcsncpy(a->state.tunnelType, type, 31);
  if (guid) {
    a->state.guidGiven = 1;
    a->state.guid = *guid;
  }
  adapters.push_back(std::move(a));
  return adapters.back().get();
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) {
  std::lock_guard lock(mu);
  static_cast<Adapter*>(adapter)->state.open = 0;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  std::lock_guard lock(mu);
  auto* a = static_cast<Adapter*>(adapter);
  // Recorded before the failure check, so a refused start still shows the capacity it asked for.
  a->state.capacity = capacity;
  if (failStart) {
    SetLastError(failStart);
    failStart = 0;
    return nullptr;
  }
  a->state.sessionOpen = 1;
  // A manual-reset event that starts unset: once set it stays so over several receives, until one
  // of them finds the ring empty.
  a->readWait = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return a;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* session) {
  std::lock_guard lock(mu);
  auto* a = static_cast<Adapter*>(session);
  a->state.sessionOpen = 0;
  // The event goes away with the session, so no thread may still be waiting on it here.
  CloseHandle(a->readWait);
  a->readWait = nullptr;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  std::lock_guard lock(mu);
  return static_cast<Adapter*>(session)->readWait;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  std::lock_guard lock(mu);
  Adapter* a = Session(session);
  // The check and the reset happen under the lock that a push also takes, so a push cannot fall
  // between them and lose its wake-up.
  if (a->rx.empty()) {
    // As the real rings do: an empty ring resets the event, the next packet sets it.
    ResetEvent(a->readWait);
    ++a->state.emptyPolls;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  Entry e = std::move(a->rx.front());
  a->rx.pop_front();
  // The entry is already off the queue, so the error ends one receive and the next call goes on
  // with what follows.
  if (e.err) {
    SetLastError(e.err);
    return nullptr;
  }
  a->held.push_back(std::move(e.bytes));
  ++a->state.held;
  *size = static_cast<DWORD>(a->held.back().size());
  // A one-byte home for an empty packet, so the pointer is never null.
  if (a->held.back().empty()) a->held.back().reserve(1);
  return a->held.back().data();
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  std::lock_guard lock(mu);
  Adapter* a = Session(session);
  for (auto it = a->held.begin(); it != a->held.end(); ++it) {
    if (it->data() == packet) {
      a->held.erase(it);
      --a->state.held;
      return;
    }
  }
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  std::lock_guard lock(mu);
  Adapter* a = Session(session);
  // An allocation uses up one scripted entry. With 0 and then an error queued, the first succeeds,
  // the second fails and a third, finding nothing queued, succeeds.
  if (!a->txErrors.empty()) {
    const DWORD err = a->txErrors.front();
    a->txErrors.pop_front();
    if (err) {
      SetLastError(err);
      return nullptr;
    }
  }
  a->pending.emplace_back(size);
  if (a->pending.back().empty()) a->pending.back().reserve(1);
  return a->pending.back().data();
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  std::lock_guard lock(mu);
  Adapter* a = Session(session);
  for (auto it = a->pending.begin(); it != a->pending.end(); ++it) {
    if (it->data() == packet) {
      // Packets are kept in the order they were sent, not allocated; FakeWintunSent indexes that
      // order.
      a->sent.push_back(std::move(*it));
      a->pending.erase(it);
      ++a->state.sent;
      return;
    }
  }
}

// ---- controls ----

__declspec(dllexport) void FakeWintunFailNext(int which, DWORD err) {
  std::lock_guard lock(mu);
  (which == 0 ? failCreate : failStart) = err;
}

__declspec(dllexport) int FakeWintunPush(const wchar_t* name, const uint8_t* packet, DWORD size) {
  std::lock_guard lock(mu);
  Adapter* a = Live(name);
  if (!a) return 0;
  a->rx.push_back(Entry{std::vector<uint8_t>(packet, packet + size), 0});
  SetEvent(a->readWait);
  return 1;
}

__declspec(dllexport) int FakeWintunPushError(const wchar_t* name, DWORD err) {
  std::lock_guard lock(mu);
  Adapter* a = Live(name);
  if (!a) return 0;
  a->rx.push_back(Entry{{}, err});
  SetEvent(a->readWait);
  return 1;
}

__declspec(dllexport) int FakeWintunFailSend(const wchar_t* name, DWORD err) {
  std::lock_guard lock(mu);
  Adapter* a = Live(name);
  if (!a) return 0;
  a->txErrors.push_back(err);
  return 1;
}

__declspec(dllexport) int FakeWintunSent(const wchar_t* name, int index, uint8_t* out, DWORD room) {
  std::lock_guard lock(mu);
  Adapter* a = Find(name);
  if (!a || index < 0 || static_cast<size_t>(index) >= a->sent.size()) return -1;
  const auto& p = a->sent[static_cast<size_t>(index)];
  // The copy is cut to room but the full length is returned: a 90-byte packet with room for 50
  // copies 50 bytes and returns 90.
  std::memcpy(out, p.data(), std::min<size_t>(p.size(), room));
  return static_cast<int>(p.size());
}

__declspec(dllexport) int FakeWintunState(const wchar_t* name, FakeWintunAdapterState* out) {
  std::lock_guard lock(mu);
  Adapter* a = Find(name);
  if (!a) return 0;
  *out = a->state;
  return 1;
}

}  // extern "C"
