// DTX connections: one byte connection to a developer service (instruments, testmanagerd), one
// reader task that decodes every incoming message and routes it by channel code, channels with
// method calls and their replies, and the global channel (code 0) that carries the channel
// requests and everything that matches no channel.
//
// Threads: every Dispatch (channel, global, connection and the caller's dispatchers) runs on the
// connection's reader task, one message at a time, in arrival order; a dispatcher that blocks stops
// the reading. Method calls run on the caller's task and may overlap; all writes to the device
// connection (callers' calls, the reader's acknowledgements) take one send lock, so a TLS stream
// sees one reader thread and at most one writer at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ios/device_connection.h"
#include "ios/device_entry.h"
#include "ios/dtx_codec/dtx.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/signal.h"

namespace ios::dtx {

// "Connection closed": the end of a connection that was closed without a device connection, and
// the cause of calls refused because their connection has ended.
const ql::Error& ErrConnectionClosed();

// How long a method call waits for its reply when its context sets no earlier deadline.
inline constexpr std::chrono::seconds kMethodCallTimeout{5};
// Channel requests of the device that may wait for ForChannelRequest; later ones are dropped.
inline constexpr size_t kRequestChannelQueueSize = 5;

// Receives the messages of a channel that are not replies to the host's calls. Called on the
// reader task; must not block for long.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void Dispatch(const Message& msg) = 0;
};

// The value sent back for a device call that needs an answer (the runner-ready call).
using MethodWithResponse = std::function<ql::Result<Value>(const Message&)>;

namespace detail {
struct ConnectionState;
}

class Connection;

// A numbered conversation inside a connection. Channels live as long as their connection; a
// channel whose connection has ended refuses calls with ErrConnectionClosed.
class Channel final : public Dispatcher {
 public:
  Channel(std::weak_ptr<detail::ConnectionState> connection, int64_t code, std::string name,
          int64_t firstIdentifier, std::shared_ptr<Dispatcher> dispatcher);

  // A call that waits for its reply at most the channel's time-out (earlier when ctx ends first).
  // An error reply (type 4) fails with "failed invoking method '%s' with error: %s"; the reply is
  // then stored in *errorReply when one is given.
  ql::Result<Message> MethodCall(const ql::Context& ctx, std::string_view selector, const std::vector<Value>& args = {},
                                 Message* errorReply = nullptr);
  // The same, but a deadline of ctx is kept as it is; only a ctx without one gets the time-out.
  ql::Result<Message> MethodCallWithContext(const ql::Context& ctx, std::string_view selector,
                                            const std::vector<Value>& args = {}, Message* errorReply = nullptr);
  // Sends the call without waiting for a reply (ctx bounds only the sending).
  ql::Status MethodCallAsync(const ql::Context& ctx, std::string_view selector, const std::vector<Value>& args = {});
  // One message with the channel's next Identifier and ConversationIndex 0.
  ql::Status Send(const ql::Context& ctx, bool expectsReply, MessageType type, std::span<const uint8_t> payload,
                  const PrimitiveDictionary& auxiliary);

  // Routing of an incoming message of this channel (called on the reader task): replies to their
  // waiting calls, fragments into their assembly, everything else to the channel's dispatcher,
  // which is called with no lock of the channel held (so it may call back into the channel).
  void Dispatch(const Message& msg) override;

  int64_t ChannelCode() const { return channelCode_; }
  const std::string& ChannelName() const { return channelName_; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  // The number of calls waiting for a reply (a call that gave up is no longer counted).
  size_t PendingCalls() const;

 private:
  struct ReplySlot;
  struct Assembly;

  ql::Result<Message> methodCallWithReply(const ql::Context& ctx, std::string_view selector,
                                          const PrimitiveDictionary& auxiliary, Message* errorReply);
  ql::Result<Message> sendAndAwaitReply(const ql::Context& ctx, bool expectsReply, MessageType type,
                                        std::span<const uint8_t> payload, const PrimitiveDictionary& auxiliary);
  friend class Connection;

  // Hands a reply to its waiting call (if any) and forgets the Identifier. Called under mutex_.
  void deliverLocked(int64_t identifier, Message msg);
  // The archived selector, kept per channel: a channel calls few selectors, each many times.
  ql::Result<std::shared_ptr<const Bytes>> archivedSelector(std::string_view selector);

  const std::weak_ptr<detail::ConnectionState> connection_;
  const int64_t channelCode_;
  const std::string channelName_;
  const std::shared_ptr<Dispatcher> messageDispatcher_;
  const std::chrono::nanoseconds timeout_ = kMethodCallTimeout;

  mutable std::mutex mutex_;  // guards the three members below
  // The wire's Identifier is 32 bits: the counter wraps past 0xFFFFFFFF to 0, as the device's do.
  uint32_t messageIdentifier_;
  std::map<int64_t, std::shared_ptr<ReplySlot>> responseWaiters_;
  std::map<int64_t, std::unique_ptr<Assembly>> defragmenters_;

  // Selectors kept archived, up to kKeptSelectors of them; a lock of its own, so that callers
  // do not wait on the reader's routing.
  static constexpr size_t kKeptSelectors = 32;
  std::mutex selectorsMu_;
  std::map<std::string, std::shared_ptr<const Bytes>, std::less<>> selectors_;
};

// One DTX connection. Owns the device connection and the reader task; destroying it closes the
// connection and waits for the reader task to stop (the reader never waits on the peer then, as
// the stream is shut).
class Connection final : public Dispatcher {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  // Writes one whole message; never interleaved with another task's Send. ctx bounds the wait for
  // the send lock and the write (a write given up ends the connection: its stream is shut).
  ql::Status Send(const ql::Context& ctx, std::span<const uint8_t> bytes);
  // Closes the device connection and ends the connection with the result of that close. Never
  // waits on the peer. Idempotent.
  ql::Status Close();
  // Fires once when the connection ends (read error, Close).
  ql::Signal Closed() const;
  // The error recorded when the connection ended: the read error, the device connection's close
  // error, or ErrConnectionClosed without a device connection; none while open or after a clean Close.
  std::optional<ql::Error> Err() const;

  // Messages of types 1 and 3 that reach the global channel: to the message dispatcher when one is
  // set, else logged.
  void Dispatch(const Message& msg) override;
  void SetMessageDispatcher(std::shared_ptr<Dispatcher> dispatcher);

  // Opens a channel by name: codes 1, 2, 3, ... in order. Waits for the device's reply at most the
  // global channel's time-out; a failed request is logged and the channel is returned all the same.
  std::shared_ptr<Channel> RequestChannelIdentifier(const ql::Context& ctx, std::string_view identifier,
                                                    std::shared_ptr<Dispatcher> dispatcher);
  // Takes the device's next channel request and gives the channel (code -1, written FF FF FF FF),
  // named by the request's archived identifier. Waits until a request comes, ctx ends or the
  // connection ends.
  ql::Result<std::shared_ptr<Channel>> ForChannelRequest(const ql::Context& ctx,
                                                         std::shared_ptr<Dispatcher> dispatcher);
  // The global channel (code 0, "global_channel").
  std::shared_ptr<Channel> GlobalChannel() const;

 private:
  friend std::unique_ptr<Connection> newDtxConnection(std::unique_ptr<DeviceConnectionInterface> deviceConnection);
  friend void SendAckIfNeeded(Connection& connection, const Message& msg);
  explicit Connection(std::shared_ptr<detail::ConnectionState> state);

  std::shared_ptr<detail::ConnectionState> s_;
  std::thread reader_;
};

// Builds the connection over an open device connection and starts its reader task. Never fails.
std::unique_ptr<Connection> newDtxConnection(std::unique_ptr<DeviceConnectionInterface> deviceConnection);

// ConnectToService for a lockdown-started service, then the DTX connection.
ql::Result<std::unique_ptr<Connection>> NewUsbmuxdConnection(const ql::Context& ctx, const DeviceEntry& device,
                                                             std::string_view serviceName);
// The service through the device's tunnel, then the DTX connection.
ql::Result<std::unique_ptr<Connection>> NewTunnelConnection(const ql::Context& ctx, const DeviceEntry& device,
                                                            std::string_view serviceName);

// Sends the acknowledgement of `msg` when it expects a reply; a failure is logged at error level
// ("Error sending ack:%s"). For dispatchers, on the reader task.
void SendAckIfNeeded(Connection& connection, const Message& msg);

}  // namespace ios::dtx
