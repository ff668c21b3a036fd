// The test controls of the fake wintun.dll: each adapter is found by its name (the newest one of
// that name), its rings are in-memory queues, and any call can be made to fail with a chosen
// Windows error.
#pragma once

#include <windows.h>

#include <cstdint>

extern "C" {

struct FakeWintunAdapterState {
  int open;              // 1 until WintunCloseAdapter
  int sessionOpen;       // 1 from WintunStartSession to WintunEndSession
  DWORD capacity;        // the ring capacity asked for
  int guidGiven;         // a requested GUID was passed
  GUID guid;
  wchar_t tunnelType[32];
  int held;              // received packets not yet released
  int emptyPolls;        // receives that found the ring empty
  int sent;              // packets handed to the system
  int callsAfterEnd;     // ring calls made on an ended session (a fault of the caller)
};

// The next WintunCreateAdapter (which 0) or WintunStartSession (which 1) fails with err.
typedef void(FakeWintunFailNextFn)(int which, DWORD err);
// Queues a packet, or an error that one receive returns, on the adapter's receive ring; wakes the
// read-wait event. 0 when no session of that name is open.
typedef int(FakeWintunPushFn)(const wchar_t* name, const uint8_t* packet, DWORD size);
typedef int(FakeWintunPushErrorFn)(const wchar_t* name, DWORD err);
// Scripts the adapter's next send allocation: it fails with err, or succeeds for 0 (so that a
// sequence can be scripted).
typedef int(FakeWintunFailSendFn)(const wchar_t* name, DWORD err);
// Copies the index-th sent packet into out; its length, or -1 when there is none.
typedef int(FakeWintunSentFn)(const wchar_t* name, int index, uint8_t* out, DWORD room);
// 0 when no adapter of that name was ever created.
typedef int(FakeWintunStateFn)(const wchar_t* name, FakeWintunAdapterState* out);
}
