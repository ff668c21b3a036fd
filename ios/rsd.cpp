/*
 * Connects to a device's discovery port through TCP, HTTP/2 and XPC, turns the handshake body into
 * a UDID and a service table, and searches the network interfaces for the address where a given
 * device answers. The search runs two threads per usable interface: one browses mDNS and fills a
 * bounded queue, the other drains it and tries a full connection and handshake on each address.
 * The threads share one result and a child context. The first match fires a signal, after which
 * the search cancels the child context and joins the threads.
 */
#include "ios/rsd.h"

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ios/error_text.h"
#include "ios/http/http.h"
#include "ios/remotexpc.h"
#include "ios/tunnel_connect.h"
#include "platform/base/log.h"
#include "platform/mdns/mdns.h"

namespace ios {

namespace {

// Parsing into 64 bits separates the two errors: "70000" and "-1" are numbers outside the range,
// while "80x" and an empty text are not numbers. Digits that overflow even 64 bits count as out of
// range. Port 0 is accepted.
ql::Result<uint32_t> parsePort(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == text.data() + text.size() && (v < 0 || v > 65535)))
    return ql::Fail(ql::Errorf("port \"{}\" is outside 0-65535", CutForError(text)));
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return ql::Fail(ql::Errorf("port \"{}\" is not a decimal number", CutForError(text)));
  return uint32_t(v);
}

}  // namespace

ql::Result<int> RsdHandshakeResponse::GetPort(std::string_view serviceName) const {
  auto it = Services.find(serviceName);
  if (it == Services.end())
    return ql::Fail(ql::Errorf("GetPort: the device offers no service named '{}'", CutForError(std::string(serviceName))));
  return int(it->second.Port);
}

std::string RsdHandshakeResponse::GetService(uint32_t p) const {
  // The map is ordered by name, so when several services share a port the alphabetically first one
  // is returned.
  for (const auto& [name, entry] : Services)
    if (entry.Port == p) return name;
  return "";
}

ql::Result<RsdHandshakeResponse> ParseHandshake(const xpc::Dict& body) {
  RsdHandshakeResponse out;
  const xpc::Value* props = body.Find("Properties");
  // A missing key or a value of the wrong kind becomes a null pointer that passes down the chain,
  // so one test at the end covers every case. The UDID is checked before the message type, so a
  // body lacking both reports the UDID.
  const xpc::Dict* pd = props ? props->As<xpc::Dict>() : nullptr;
  const xpc::Value* udid = pd ? pd->Find("UniqueDeviceID") : nullptr;
  const std::string* us = udid ? udid->As<std::string>() : nullptr;
  if (us == nullptr || us->empty()) return ql::Fail(ql::Error("Handshake: could not read UDID"));
  out.Udid = *us;
  const xpc::Value* type = body.Find("MessageType");
  const std::string* ts = type ? type->As<std::string>() : nullptr;
  if (ts == nullptr || *ts != "Handshake") return ql::Fail(ql::Error("Handshake: unknown response"));
  const xpc::Value* services = body.Find("Services");
  const xpc::Dict* sd = services ? services->As<xpc::Dict>() : nullptr;
  if (sd == nullptr) return ql::Fail(ql::Error("Handshake: Services is not a dictionary"));
  // One malformed entry fails the whole handshake; no partial table is returned.
  for (const auto& [name, v] : *sd) {
    const xpc::Dict* entry = v.As<xpc::Dict>();
    if (entry == nullptr) return ql::Fail(ql::Errorf("Handshake: service '{}' is not a dictionary", CutForError(std::string(name))));
    const xpc::Value* p = entry->Find("Port");
    const std::string* text = p ? p->As<std::string>() : nullptr;
    if (text == nullptr) return ql::Fail(ql::Errorf("Handshake: port of service '{}' is not text", CutForError(std::string(name))));
    auto port = TRY_WRAP(parsePort(*text), "Handshake: failed to parse port");
    out.Services[name] = RsdServiceEntry{port};
  }
  return out;
}

ql::Result<RsdHandshakeResponse> RsdService::Handshake(const ql::Context& ctx) {
  ql::log::Debug("execute handshake");
  auto body = xpc_.ReceiveOnClientServerStream(ctx);
  if (!body) return ql::Fail(ql::Prefixf(body.error(), "Handshake: failed to receive handshake response. "));
  // The receive can succeed with a message that has no body; this must be ruled out before the
  // double dereference below.
  if (!body->has_value()) return ql::Fail(ql::Error("Handshake: could not read UDID"));
  auto r = TRY(ParseHandshake(**body));
  // Talking on to another device than the one asked for would act on the wrong phone.
  if (!wantUdid_.empty() && r.Udid != wantUdid_)
    return ql::Fail(ql::Errorf("Handshake: the device answering is {}, not the device asked for ({})", CutForError(std::string(r.Udid)),
                               CutForError(std::string(wantUdid_))));
  return r;
}

ql::Status RsdService::Close() { return xpc_.Close(); }

// Each layer takes ownership of the one beneath it, so the returned service owns the whole stack.
// The entry's serial number becomes the UDID that Handshake insists on; an empty one turns that
// check off.
ql::Result<RsdService> NewWithAddrPortDevice(const ql::Context& ctx, std::string_view addr, int p,
                                             const DeviceEntry& device) {
  auto conn = TRY_WRAP(ConnectTUNDevice(ctx, addr, p, device), "NewWithAddrPortTUNDevice: failed to connect to device");
  auto h = TRY_WRAP(http::NewHttpConnection(ctx, std::shared_ptr<ql::net::Stream>(std::move(conn))),
                    "newRsdServiceFromTcpConn: failed to connect to http2");
  auto x =
      TRY_WRAP(CreateXpcConnection(ctx, std::move(h)), "newRsdServiceFromTcpConn: failed to create xpc connection");
  return RsdService(std::move(x), device.Properties.SerialNumber);
}

ql::Result<RsdService> NewWithAddrDevice(const ql::Context& ctx, std::string_view addr, const DeviceEntry& device) {
  return NewWithAddrPortDevice(ctx, addr, rsd::port, device);
}

namespace {

// What the checkers share with the search: the first matching address wins.
struct searchResult {
  // Guards address. The signal is fired under the same lock, right after the address is stored, so
  // it fires at most once.
  std::mutex mu;
  std::optional<std::string> address;
  ql::Signal found;
};

// Entries of one interface's browser, waiting for its checker.
struct entryQueue {
  // Guards entries and done. Each queue has a single waiting checker, so notify_one is enough.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ql::mdns::ServiceEntry> entries;
  bool done = false;
};

std::mutex& stdoutMutex() {
  static std::mutex mu;
  return mu;
}

void tryHandshake(const ql::Context& ctx, const std::string& address, int p, const std::string& ifname,
                  const DeviceEntry& device, searchResult& result) {
  // An IPv6 link-local address is ambiguous without its interface: "fe80::1" found on "en0"
  // becomes "fe80::1%en0".
  std::string addr = fmt::format("{}%{}", address, ifname);
  auto rsd = NewWithAddrPortDevice(ctx, addr, p, device);
  if (!rsd) {
    std::string err = rsd.error().Message();
    ql::log::structured::Error("failed to connect to remote service discovery", {{"error", err}, {"address", addr}});
    return;
  }
  auto hs = rsd->Handshake(ctx);
  // A failed handshake or another device is passed over without a log line. An entry with an empty
  // serial number never matches, because ParseHandshake rejects an empty UDID.
  if (hs && hs->Udid == device.Properties.SerialNumber) {
    std::lock_guard lock(result.mu);
    if (!result.address && !ctx.IsDone()) {
      result.address = addr;
      result.found.Fire();
    } else {
      // A context without an error here means that another address was stored first.
      std::string err = ctx.Err() ? std::string("search already ended") : ctx.Err().error().Message();
      ql::log::structured::Error("failed sending handshake result", {{"error", err}});
    }
  }
  (void)rsd->Close();
}

void checkEntry(const ql::Context& ctx, entryQueue& q, const std::string& ifname, const DeviceEntry& device,
                searchResult& result) {
  for (;;) {
    ql::mdns::ServiceEntry e;
    {
      // The lock covers only the queue access, so the browser can keep adding entries while a slow
      // handshake runs.
      std::unique_lock lock(q.mu);
      q.cv.wait(lock, [&] { return q.done || !q.entries.empty(); });
      // Waking with an empty queue means done is set. Entries queued before that are still taken
      // first.
      if (q.entries.empty()) return;
      e = std::move(q.entries.front());
      q.entries.pop_front();
    }
    if (e.Instance.empty()) continue;
    {
      // The name comes from the network: it may not move the terminal.
      std::string shown = ql::mdns::EscapeControl(e.Name.empty() ? e.Instance : e.Name);
      std::lock_guard lock(stdoutMutex());
      std::fwrite(shown.data(), 1, shown.size(), stdout);
      std::fflush(stdout);
    }
    for (const auto& a : e.AddrIPv6) {
      if (ctx.IsDone()) return;
      tryHandshake(ctx, a, e.Port, ifname, device, result);
    }
  }
}

}  // namespace

ql::Result<std::string> FindDeviceInterfaceAddress(const ql::Context& ctx, const DeviceEntry& device) {
  auto ifaces = TRY_WRAP(ql::mdns::Interfaces(), "FindDeviceInterfaceAddress: failed to get network interfaces");
  auto [child, cancel] = ql::WithCancel(ctx);
  searchResult result;
  std::vector<std::unique_ptr<entryQueue>> queues;
  std::vector<std::thread> tasks;
  for (const auto& iface : ifaces) {
    // An interface that cannot be browsed is skipped. If none can be, the wait below lasts until
    // the caller's context ends.
    auto browser = ql::mdns::Browser::New(iface);
    if (!browser) {
      std::string err = browser.error().Message();
      ql::log::Debug("failed to initialize resolver", {{"interface", iface.Name}, {"err", err}});
      continue;
    }
    // The threads keep references to their queue, so each one lives on the heap, where growth of
    // the vector does not move it.
    auto& q = *queues.emplace_back(std::make_unique<entryQueue>());
    tasks.emplace_back([&q, &child, b = std::shared_ptr<ql::mdns::Browser>(std::move(*browser))] {
      (void)b->Browse(child, "_remoted._tcp", "local.", [&q](const ql::mdns::ServiceEntry& e) {
        std::lock_guard lock(q.mu);
        // While 64 entries are waiting, further ones are dropped, which bounds memory on a busy
        // network.
        if (q.entries.size() < 64) q.entries.push_back(e);
        q.cv.notify_one();
      });
      // Set however Browse ended, since otherwise the checker would wait forever on an empty
      // queue.
      std::lock_guard lock(q.mu);
      q.done = true;
      q.cv.notify_one();
    });
    tasks.emplace_back([&q, &child, &device, &result, name = iface.Name] { checkEntry(child, q, name, device, result); });
  }
  ql::WaitAny({child.Done(), result.found});
  // Cancelling must come before the joins: after a match the other browsers would otherwise run on
  // until the caller's context ends. The joins must come before the return, because the threads
  // refer to locals of this function.
  cancel();
  for (auto& t : tasks) t.join();
  std::lock_guard lock(result.mu);
  if (result.address) {
    ql::log::Debug("found device address", {{"udid", device.Properties.SerialNumber}, {"address", *result.address}});
    return *result.address;
  }
  // The caller's own context error takes precedence over that of the child, which was cancelled
  // above in any case.
  auto st = ctx.Err();
  if (!st) return ql::Fail(st.error());
  return ql::Fail(child.Err().error());
}

}  // namespace ios
