#include "ios/dtx_codec/connection.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <typeinfo>

#include "ios/error_text.h"
#include "ios/lockdown.h"
#include "ios/nskeyedarchiver/archiver.h"
#include "ios/tunnel_connect.h"
#include "platform/base/log.h"
#include "platform/net/net.h"

namespace ios::dtx {

namespace ka = ios::nskeyedarchiver;

const ql::Error& ErrConnectionClosed() {
  static const ql::Error e = ql::Error::NewSentinel("Connection closed");
  return e;
}

namespace {

constexpr size_t kReadBufferSize = 4096;
// The send and receive buffers of a connection keep their room between messages up to this size;
// a larger message's room is given back after it.
constexpr size_t kKeptBufferSize = 1 << 20;
// Send buffers kept for reuse: one per task that sends at once, up to this many.
constexpr size_t kKeptSendBuffers = 8;

void TrimKept(Bytes& b) {
  if (b.capacity() > kKeptBufferSize) Bytes().swap(b);
}
constexpr std::string_view kRequestChannelSelector = "_requestChannelWithCode:identifier:";
constexpr std::string_view kOutputReceivedSelector = "outputReceived:fromProcess:atTime:";

// Reads the device connection through a buffer, counting what it handed out so that the reader
// can tell a stream that ended between messages from one that ended inside a message.
class BufferedReader final : public ql::io::Reader {
 public:
  explicit BufferedReader(std::shared_ptr<ql::net::Stream> stream) : stream_(std::move(stream)) {}
  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == end_) {
      if (buf.size() >= sizeof(buf_)) {
        size_t n = TRY(stream_->Read(buf));
        delivered_ += n;
        return n;
      }
      pos_ = 0;
      end_ = TRY(stream_->Read(std::span<uint8_t>(buf_, sizeof(buf_))));
    }
    size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), buf_ + pos_, n);
    pos_ += n;
    delivered_ += n;
    return n;
  }
  uint64_t Delivered() const { return delivered_; }

 private:
  std::shared_ptr<ql::net::Stream> stream_;
  uint8_t buf_[kReadBufferSize];
  size_t pos_ = 0, end_ = 0;
  uint64_t delivered_ = 0;
};

const std::string* FirstText(const std::vector<Value>& payload) {
  return payload.empty() ? nullptr : payload.front().AsString();
}

std::string PayloadText(const std::vector<Value>& payload) { return ka::ToText(Value(ka::List(payload))); }

}  // namespace

// ---------------------------------------------------------------- connection state

namespace detail {

// Everything the reader task, the channels and the owner share. The owner's Connection, the reader
// task and every GlobalDispatcher hold it; channels hold it weakly.
struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  std::unique_ptr<DeviceConnectionInterface> deviceConnection;

  // One writer at a time on the device connection.
  std::mutex sendMu;
  std::condition_variable sendCv;
  bool sending = false;

  // Buffers that senders encode into, outside the send lock, and hand back for the next message.
  std::mutex buffersMu;
  std::vector<Bytes> sendBuffers;
  Bytes takeBuffer();
  void giveBack(Bytes b);

  // Serialises RequestChannelIdentifier and ForChannelRequest.
  std::mutex mutex;
  int64_t channelCodeCounter = 1;

  std::mutex channelsMu;
  std::map<int64_t, std::shared_ptr<Channel>> activeChannels;
  std::shared_ptr<Channel> globalChannel;

  // The device's channel requests waiting for ForChannelRequest.
  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<Message> requestChannelMessages;

  std::mutex dispatcherMu;
  std::shared_ptr<Dispatcher> messageDispatcher;

  ql::Signal closed;
  mutable std::mutex errMu;
  bool ended = false;
  std::optional<ql::Error> err;
  // Set by Close before it shuts the device connection, so the reader leaves the ending to it.
  std::atomic<bool> closing{false};
  // Calls waiting for a reply on any channel: only a call alone on the connection looks for its
  // reply before it sleeps (with several, the looking would take the reader's processor).
  std::atomic<int> awaiting{0};

  ql::Status send(const ql::Context& ctx, std::span<const uint8_t> bytes);
  // Lets `encode` fill a kept buffer, then sends it.
  ql::Status sendEncoded(const ql::Context& ctx, const std::function<ql::Status(Bytes&)>& encode);
  void sendAck(const Message& msg);
  ql::Status acquireSend(const ql::Context& ctx);
  void releaseSend();
  ql::Status write(const ql::Context& ctx, std::span<const uint8_t> bytes);
  void end(std::optional<ql::Error> e);
  std::optional<ql::Error> recorded() const {
    std::lock_guard l(errMu);
    return err;
  }
  void readLoop(std::shared_ptr<ql::net::Stream> stream);
  void route(const Message& msg);
  void dispatchToConnection(const Message& msg);
  void enqueueChannelRequest(const Message& msg);
};

ql::Status ConnectionState::acquireSend(const ql::Context& ctx) {
  if (!deviceConnection) return ql::Fail(ErrConnectionClosed());
  std::unique_lock l(sendMu);
  if (!sending) {
    sending = true;
    return {};
  }
  // Another task is writing: wait for it, or for ctx. The hook is registered without the lock
  // held, since it runs at once on this thread when ctx has ended already. It sets a flag of its
  // own: Fired() turns true only after the hooks have run.
  l.unlock();
  bool ctxEnded = false;
  ql::SignalHook hook = ctx.OnDone([this, &ctxEnded] {
    std::lock_guard g(sendMu);
    ctxEnded = true;
    sendCv.notify_all();
  });
  l.lock();
  sendCv.wait(l, [&] { return !sending || ctxEnded; });
  const bool acquired = !sending;
  if (acquired) sending = true;
  // Removing the hook waits for a run of it in progress, which takes sendMu: let go first.
  l.unlock();
  if (acquired) return {};
  auto st = ctx.Err();
  return ql::Fail(ql::Wrap(st ? ql::ErrCanceled() : std::move(st).error(), "waiting to send a DTX message"));
}

void ConnectionState::releaseSend() {
  {
    std::lock_guard l(sendMu);
    sending = false;
  }
  // One waiter can take the lock; the others would only wake to wait again.
  sendCv.notify_one();
}

ql::Status ConnectionState::write(const ql::Context& ctx, std::span<const uint8_t> bytes) {
  std::shared_ptr<ql::net::Stream> stream = deviceConnection->Conn();
  TRY(ctx.Err());
  ql::net::ContextBinding bound(ctx, *stream);
  if (auto sent = deviceConnection->Send(bytes); !sent) return ql::Fail(bound.Err(std::move(sent).error()));
  return {};
}

ql::Status ConnectionState::send(const ql::Context& ctx, std::span<const uint8_t> bytes) {
  TRY(acquireSend(ctx));
  ql::Status result = write(ctx, bytes);
  releaseSend();
  return result;
}

Bytes ConnectionState::takeBuffer() {
  std::lock_guard l(buffersMu);
  if (sendBuffers.empty()) return Bytes();
  Bytes b = std::move(sendBuffers.back());
  sendBuffers.pop_back();
  return b;
}

void ConnectionState::giveBack(Bytes b) {
  TrimKept(b);
  if (b.capacity() == 0) return;
  std::lock_guard l(buffersMu);
  if (sendBuffers.size() < kKeptSendBuffers) sendBuffers.push_back(std::move(b));
}

ql::Status ConnectionState::sendEncoded(const ql::Context& ctx, const std::function<ql::Status(Bytes&)>& encode) {
  Bytes buffer = takeBuffer();
  ql::Status result = encode(buffer);
  if (result) result = send(ctx, buffer);
  giveBack(std::move(buffer));
  return result;
}

void ConnectionState::sendAck(const Message& msg) {
  if (!msg.ExpectsReply) return;
  // Close shuts the stream, which ends a write that the peer does not take.
  auto st = sendEncoded(ql::Background(), [&](Bytes& out) -> ql::Status {
    const Bytes ack = BuildAckMessage(msg);
    out.assign(ack.begin(), ack.end());
    return {};
  });
  if (!st) ql::log::Errorf("Error sending ack:{}", st.error().Message());
}

void ConnectionState::end(std::optional<ql::Error> e) {
  {
    std::lock_guard l(errMu);
    if (ended) return;
    ended = true;
    err = std::move(e);
  }
  closed.Fire();
}

void ConnectionState::readLoop(std::shared_ptr<ql::net::Stream> stream) {
  BufferedReader reader(std::move(stream));
  Bytes scratch;
  for (;;) {
    const uint64_t before = reader.Delivered();
    auto msg = ReadMessage(reader, scratch);
    TrimKept(scratch);
    if (!msg) {
      const ql::Error& e = msg.error();
      const bool between = reader.Delivered() == before && ql::Is(e, ql::ErrEndOfStream()) &&
                           !ql::Is(e, ql::io::ErrUnexpectedEOF());
      if (between || ql::Is(e, ql::ErrClosed()) || e.Message().find("use of closed network") != std::string::npos)
        ql::log::Debug("DTX Connection with EOF");
      else
        ql::log::Errorf("error reading dtx connection {}", e.Message());
      if (!closing.load()) end(e);
      return;
    }
    route(*msg);
  }
}

void ConnectionState::route(const Message& msg) {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard l(channelsMu);
    auto it = activeChannels.find(msg.ChannelCode);
    channel = it != activeChannels.end() ? it->second : globalChannel;
  }
  channel->Dispatch(msg);
}

void ConnectionState::dispatchToConnection(const Message& msg) {
  std::shared_ptr<Dispatcher> d;
  {
    std::lock_guard l(dispatcherMu);
    d = messageDispatcher;
  }
  if (d) {
    const Dispatcher& dispatcher = *d;
    ql::log::Debugf("msg dispatcher found: {}", typeid(dispatcher).name());
    d->Dispatch(msg);
    return;
  }
  ql::log::Errorf("no connection dispatcher registered for global channel, msg: {}", msg.String());
}

void ConnectionState::enqueueChannelRequest(const Message& msg) {
  std::lock_guard l(queueMu);
  if (requestChannelMessages.size() >= kRequestChannelQueueSize) {
    // The reader must not wait for a taker; a request nobody will take is dropped.
    ql::log::Warn("dropping the device's channel request: too many are waiting");
    return;
  }
  requestChannelMessages.push_back(msg);
  queueCv.notify_all();
}

}  // namespace detail

using detail::ConnectionState;

namespace {

// The dispatcher of the global channel: acknowledges, queues the device's channel requests, logs
// the output of launched processes and passes replies without a waiting call on.
class GlobalDispatcher final : public Dispatcher {
 public:
  explicit GlobalDispatcher(ConnectionState* connection) : dtxConnection_(connection) {}

  void Dispatch(const Message& msg) override {
    dtxConnection_->sendAck(msg);
    const std::string* selector = FirstText(msg.Payload);
    if (selector && *selector == kRequestChannelSelector) dtxConnection_->enqueueChannelRequest(msg);
    if (selector && *selector == kOutputReceivedSelector) {
      logOutput(msg);
      return;
    }
    if (ql::log::Enabled(ql::log::Level::kTrace))
      ql::log::Tracef("Global Dispatcher Received: {} {}", PayloadText(msg.Payload), msg.Auxiliary.String());
    const uint32_t type = msg.PayloadHeader.MessageType;
    if (type == DtxTypeError && !msg.Payload.empty()) ql::log::Error(CutForError(ka::ToText(msg.Payload.front())));
    if (type == UnknownTypeOne || type == ResponseWithReturnValueInPayload) dtxConnection_->dispatchToConnection(msg);
  }

 private:
  static void logOutput(const Message& msg) {
    const auto& args = msg.Auxiliary.GetArguments();
    if (args.size() < 3) return;
    const Bytes* archived = args[0].AsBytes();
    if (!archived) return;
    auto objects = ka::Unarchive(*archived);
    if (!objects || objects->empty()) return;
    ql::log::Debug(kOutputReceivedSelector,
                   {{"msg", ka::ToText(objects->front())}, {"pid", ka::ToText(args[1])}, {"time", ka::ToText(args[2])}});
  }

  // The state owns the global channel, which owns this dispatcher.
  ConnectionState* dtxConnection_;
};

}  // namespace

// ---------------------------------------------------------------- channel

namespace {

// A reply from a peer close by comes within tens of microseconds: looking for it that long
// before going to sleep saves the reader a thread wake-up per call, which costs about as much.
// Never on one processor, where looking only keeps the reader from running.
constexpr std::chrono::microseconds kReplySpin{50};

bool awaitBriefly(const std::atomic<bool>& flag) {
  static const bool several = std::thread::hardware_concurrency() > 1;
  if (!several) return false;
  const auto until = std::chrono::steady_clock::now() + kReplySpin;
  for (;;) {
    if (flag.load(std::memory_order_acquire)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    // Gives the processor to whatever else is ready on it, the reader above all.
    std::this_thread::yield();
  }
}

}  // namespace

struct Channel::ReplySlot {
  ql::Signal ready;
  std::optional<Message> reply;  // set before ready fires
  std::atomic<bool> arrived{false};  // set with reply, for a caller that looks before it sleeps
};

struct Channel::Assembly {
  explicit Assembly(const Message& first) : decoder(NewFragmentDecoder(first)) {}
  FragmentDecoder decoder;
  uint64_t bytes = 0;
};

Channel::Channel(std::weak_ptr<ConnectionState> connection, int64_t code, std::string name, int64_t firstIdentifier,
                 std::shared_ptr<Dispatcher> dispatcher)
    : connection_(std::move(connection)),
      channelCode_(code),
      channelName_(std::move(name)),
      messageDispatcher_(std::move(dispatcher)),
      messageIdentifier_(uint32_t(firstIdentifier)) {}

size_t Channel::PendingCalls() const {
  std::lock_guard l(mutex_);
  return responseWaiters_.size();
}

void Channel::deliverLocked(int64_t identifier, Message msg) {
  if (auto it = responseWaiters_.find(identifier); it != responseWaiters_.end()) {
    it->second->reply = std::move(msg);
    it->second->arrived.store(true, std::memory_order_release);
    // Fire only wakes the waiting call: it never blocks the reader.
    it->second->ready.Fire();
    responseWaiters_.erase(it);
  }
  defragmenters_.erase(identifier);
}

void Channel::Dispatch(const Message& msg) {
  std::optional<Message> assembled;  // a reassembled message for the dispatcher
  bool toDispatcher = false;
  bool ack = false;
  {
    std::lock_guard l(mutex_);
    if (msg.Identifier >= int64_t(messageIdentifier_)) messageIdentifier_ = uint32_t(msg.Identifier) + 1;
    if (msg.PayloadHeader.MessageType == Methodinvocation && ql::log::Enabled(ql::log::Level::kTrace)) {
      if (const std::string* sel = FirstText(msg.Payload)) ql::log::Trace("Dispatching:" + CutForError(*sel));
    }
    if (msg.ConversationIndex > 0 || msg.Fragments > 1) {
      if (!msg.IsFragment()) {
        deliverLocked(msg.Identifier, msg);
      } else if (msg.IsFirstFragment()) {
        defragmenters_[msg.Identifier] = std::make_unique<Assembly>(msg);
        ack = msg.ExpectsReply;
      } else {
        auto it = defragmenters_.find(msg.Identifier);
        if (it == defragmenters_.end()) {
          ql::log::Warn("Received message fragment without first message, dropping it");
          return;
        }
        Assembly& a = *it->second;
        a.bytes += msg.FragmentBytes().size();
        if (a.bytes > kMaxMessageLength) {
          ql::log::Errorf("dropping a fragmented DTX message of more than {} bytes", kMaxMessageLength);
          defragmenters_.erase(it);
          return;
        }
        a.decoder.AddFragment(msg);
        if (msg.IsLastFragment()) {
          if (!a.decoder.finished()) {
            ql::log::Error("illegal state");
            defragmenters_.erase(it);
            return;
          }
          Message decoded;
          if (auto joined = a.decoder.Extract(); !joined) {
            ql::log::Error("Decoding fragment", {{"error", joined.error().Message()}});
          } else if (auto d = DecodeNonBlocking(*joined); !d) {
            ql::log::Error("Decoding fragment", {{"error", d.error().Message()}});
          } else {
            if (!d->remaining.empty()) ql::log::Error("Decoding fragmented message failed");
            decoded = std::move(d->message);
          }
          const int64_t id = msg.Identifier;
          if (decoded.ConversationIndex > 0) {
            deliverLocked(decoded.Identifier, std::move(decoded));
          } else {
            assembled = std::move(decoded);
          }
          if (auto w = responseWaiters_.find(id); w != responseWaiters_.end()) responseWaiters_.erase(w);
          defragmenters_.erase(id);
        }
      }
    } else {
      toDispatcher = true;
    }
  }
  // Sending and dispatching run with no lock of the channel held: a dispatcher may call back into
  // its channel, and a slow write holds up nothing but the reader.
  if (ack) {
    if (auto s = connection_.lock()) s->sendAck(msg);
  }
  if (!messageDispatcher_) return;
  if (assembled) messageDispatcher_->Dispatch(*assembled);
  if (toDispatcher) messageDispatcher_->Dispatch(msg);
}

ql::Result<Message> Channel::sendAndAwaitReply(const ql::Context& ctx, bool expectsReply, MessageType type,
                                               std::span<const uint8_t> payload, const PrimitiveDictionary& auxiliary) {
  auto state = connection_.lock();
  if (!state) return ql::Fail(ErrConnectionClosed());
  auto slot = std::make_shared<ReplySlot>();
  int64_t id;
  {
    std::lock_guard l(mutex_);
    id = messageIdentifier_++;
    responseWaiters_[id] = slot;
  }
  // The slot goes on every way out: a reply that comes later finds no waiter and is dropped.
  struct Forget {
    Channel* ch;
    int64_t id;
    const std::shared_ptr<ReplySlot>& slot;
    ~Forget() {
      std::lock_guard l(ch->mutex_);
      if (auto it = ch->responseWaiters_.find(id); it != ch->responseWaiters_.end() && it->second == slot)
        ch->responseWaiters_.erase(it);
    }
  } forget{this, id, slot};
  state->awaiting.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{state->awaiting};

  TRY(state->sendEncoded(ctx, [&](Bytes& out) {
    return EncodeInto(out, id, 0, channelCode_, expectsReply, type, payload, auxiliary);
  }));
  if (state->awaiting.load(std::memory_order_relaxed) == 1 && awaitBriefly(slot->arrived)) {
    std::lock_guard l(mutex_);
    return std::move(*slot->reply);
  }
  const size_t which = ql::WaitAny({slot->ready, ctx.Done(), state->closed});
  if (slot->ready.Fired()) {
    std::lock_guard l(mutex_);
    return std::move(*slot->reply);
  }
  if (which == 1) {
    auto st = ctx.Err();
    return ql::Fail(ql::Error(fmt::format("Timed out waiting for response for message:{} channel:{}", id, channelCode_),
                              st ? ql::ErrDeadlineExceeded() : std::move(st).error()));
  }
  std::optional<ql::Error> why = state->recorded();
  return ql::Fail(ql::Error(fmt::format("Connection closed while waiting for response for message:{} channel:{}{}", id,
                                        channelCode_, why ? ": " + why->Message() : std::string()),
                            ErrConnectionClosed()));
}

ql::Result<std::shared_ptr<const Bytes>> Channel::archivedSelector(std::string_view selector) {
  {
    std::lock_guard l(selectorsMu_);
    if (auto it = selectors_.find(selector); it != selectors_.end()) return it->second;
  }
  auto archived = std::make_shared<const Bytes>(TRY(ka::ArchiveBin(Value(selector))));
  std::lock_guard l(selectorsMu_);
  if (selectors_.size() < kKeptSelectors) selectors_.emplace(std::string(selector), archived);
  return archived;
}

namespace {

ql::Result<PrimitiveDictionary> ArchiveArguments(const std::vector<Value>& args) {
  PrimitiveDictionary aux = NewPrimitiveDictionary();
  for (const Value& a : args) TRY(aux.AddNsKeyedArchivedObject(a));
  return aux;
}

}  // namespace

ql::Result<Message> Channel::methodCallWithReply(const ql::Context& ctx, std::string_view selector,
                                                 const PrimitiveDictionary& auxiliary, Message* errorReply) {
  auto fail = [&](ql::Error e) -> ql::Result<Message> {
    ql::log::Info("failed starting invoking method",
                  {{"channel_id", channelName_}, {"error", e.Message()}, {"methodselector", selector}});
    return ql::Fail(std::move(e));
  };
  auto payload = archivedSelector(selector);
  if (!payload) return fail(std::move(payload).error());
  auto reply = sendAndAwaitReply(ctx, true, Methodinvocation, **payload, auxiliary);
  if (!reply) return fail(std::move(reply).error());
  if (reply->HasError()) {
    std::string what = reply->Payload.empty() ? std::string() : CutForError(ka::ToText(reply->Payload.front()));
    ql::Error e = ql::Errorf("failed invoking method '{}' with error: {}", selector, what);
    if (errorReply) *errorReply = std::move(*reply);
    return ql::Fail(std::move(e));
  }
  return reply;
}

ql::Result<Message> Channel::MethodCall(const ql::Context& ctx, std::string_view selector,
                                        const std::vector<Value>& args, Message* errorReply) {
  auto [sub, cancel] = ql::WithTimeout(ctx, timeout_);
  auto r = MethodCallWithContext(sub, selector, args, errorReply);
  cancel();
  return r;
}

ql::Result<Message> Channel::MethodCallWithContext(const ql::Context& ctx, std::string_view selector,
                                                   const std::vector<Value>& args, Message* errorReply) {
  PrimitiveDictionary aux = TRY(ArchiveArguments(args));
  if (ctx.Deadline()) return methodCallWithReply(ctx, selector, aux, errorReply);
  auto [sub, cancel] = ql::WithTimeout(ctx, timeout_);
  auto r = methodCallWithReply(sub, selector, aux, errorReply);
  cancel();
  return r;
}

ql::Status Channel::MethodCallAsync(const ql::Context& ctx, std::string_view selector, const std::vector<Value>& args) {
  PrimitiveDictionary aux = TRY(ArchiveArguments(args));
  ql::Status st;
  if (auto payload = archivedSelector(selector); !payload)
    st = ql::Fail(std::move(payload).error());
  else
    st = Send(ctx, false, Methodinvocation, **payload, aux);
  if (!st)
    ql::log::Info("failed starting invoking method",
                  {{"channel_id", channelName_}, {"error", st.error().Message()}, {"methodselector", selector}});
  return st;
}

ql::Status Channel::Send(const ql::Context& ctx, bool expectsReply, MessageType type, std::span<const uint8_t> payload,
                         const PrimitiveDictionary& auxiliary) {
  auto state = connection_.lock();
  if (!state) return ql::Fail(ErrConnectionClosed());
  int64_t id;
  {
    std::lock_guard l(mutex_);
    id = messageIdentifier_++;
  }
  return state->sendEncoded(ctx, [&](Bytes& out) {
    return EncodeInto(out, id, 0, channelCode_, expectsReply, type, payload, auxiliary);
  });
}

// ---------------------------------------------------------------- connection

Connection::Connection(std::shared_ptr<ConnectionState> state) : s_(std::move(state)) {}

Connection::~Connection() {
  (void)Close();
  if (reader_.joinable()) {
    // A dispatcher that drops its own connection runs on the reader: the state outlives it there.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
}

std::unique_ptr<Connection> newDtxConnection(std::unique_ptr<DeviceConnectionInterface> deviceConnection) {
  auto state = std::make_shared<ConnectionState>();
  state->deviceConnection = std::move(deviceConnection);
  state->globalChannel =
      std::make_shared<Channel>(state, 0, "global_channel", 5, std::make_shared<GlobalDispatcher>(state.get()));
  std::unique_ptr<Connection> conn(new Connection(state));
  if (state->deviceConnection) {
    std::shared_ptr<ql::net::Stream> stream = state->deviceConnection->Reader();
    conn->reader_ = std::thread([state, stream]() mutable { state->readLoop(std::move(stream)); });
  }
  return conn;
}

ql::Status Connection::Send(const ql::Context& ctx, std::span<const uint8_t> bytes) { return s_->send(ctx, bytes); }

ql::Status Connection::Close() {
  ql::Status st;
  if (s_->deviceConnection) {
    s_->closing.store(true);
    st = s_->deviceConnection->Close();
    s_->end(st ? std::nullopt : std::optional<ql::Error>(st.error()));
  } else {
    s_->end(ErrConnectionClosed());
  }
  return st;
}

ql::Signal Connection::Closed() const { return s_->closed; }

std::optional<ql::Error> Connection::Err() const { return s_->recorded(); }

void Connection::Dispatch(const Message& msg) { s_->dispatchToConnection(msg); }

void Connection::SetMessageDispatcher(std::shared_ptr<Dispatcher> dispatcher) {
  std::lock_guard l(s_->dispatcherMu);
  s_->messageDispatcher = std::move(dispatcher);
}

std::shared_ptr<Channel> Connection::GlobalChannel() const { return s_->globalChannel; }

std::shared_ptr<Channel> Connection::RequestChannelIdentifier(const ql::Context& ctx, std::string_view identifier,
                                                              std::shared_ptr<Dispatcher> dispatcher) {
  std::lock_guard l(s_->mutex);
  const int64_t code = s_->channelCodeCounter++;
  ql::log::Debug("Requesting channel", {{"channel_id", identifier}});
  auto failed = [&](const ql::Error& e) {
    ql::log::Error("failed requesting channel", {{"channel_id", identifier}, {"error", e.Message()}});
  };
  PrimitiveDictionary aux = NewPrimitiveDictionary();
  aux.AddInt32(int32_t(code));
  auto name = ka::ArchiveBin(Value(identifier));
  auto payload = ka::ArchiveBin(Value(kRequestChannelSelector));
  if (!name || !payload) {
    failed(!name ? name.error() : payload.error());
  } else {
    aux.AddBytes(std::move(*name));
    Channel& global = *s_->globalChannel;
    auto [sub, cancel] = ql::WithTimeout(ctx, global.Timeout());
    auto reply = global.sendAndAwaitReply(sub, true, Methodinvocation, *payload, aux);
    cancel();
    if (reply) {
      ql::log::Debug(reply->String());
    } else {
      failed(reply.error());
    }
  }
  ql::log::Debug("Channel open", {{"channel_id", identifier}});
  auto channel = std::make_shared<Channel>(s_, code, std::string(identifier), 1, std::move(dispatcher));
  std::lock_guard c(s_->channelsMu);
  s_->activeChannels[code] = channel;
  return channel;
}

ql::Result<std::shared_ptr<Channel>> Connection::ForChannelRequest(const ql::Context& ctx,
                                                                   std::shared_ptr<Dispatcher> dispatcher) {
  Message request;
  {
    // Hooks first (each runs at once on this thread when its signal has fired), then the lock.
    // The hooks set a flag of their own: Fired() turns true only after the hooks have run.
    bool ended = false;
    auto wake = [this, &ended] {
      std::lock_guard g(s_->queueMu);
      ended = true;
      s_->queueCv.notify_all();
    };
    ql::SignalHook onCtx = ctx.OnDone(wake);
    ql::SignalHook onClosed = s_->closed.OnFire(wake);
    std::unique_lock q(s_->queueMu);
    s_->queueCv.wait(q, [&] { return !s_->requestChannelMessages.empty() || ended; });
    if (s_->requestChannelMessages.empty()) {
      q.unlock();
      if (auto st = ctx.Err(); !st)
        return ql::Fail(ql::Wrap(std::move(st).error(), "waiting for the device's channel request"));
      std::optional<ql::Error> why = s_->recorded();
      return ql::Fail(ql::Error(fmt::format("waiting for the device's channel request: {}{}",
                                            ErrConnectionClosed().Message(), why ? ": " + why->Message() : ""),
                                ErrConnectionClosed()));
    }
    request = std::move(s_->requestChannelMessages.front());
    s_->requestChannelMessages.pop_front();
  }
  std::lock_guard l(s_->mutex);
  std::string name;
  const auto& args = request.Auxiliary.GetArguments();
  if (args.size() >= 2) {
    if (const Bytes* archived = args[1].AsBytes()) {
      if (auto objects = ka::Unarchive(*archived); objects && !objects->empty()) {
        if (const std::string* text = objects->front().AsString()) name = *text;
      }
    }
  }
  return std::make_shared<Channel>(s_, -1, std::move(name), 1, std::move(dispatcher));
}

void SendAckIfNeeded(Connection& connection, const Message& msg) { connection.s_->sendAck(msg); }

ql::Result<std::unique_ptr<Connection>> NewUsbmuxdConnection(const ql::Context& ctx, const DeviceEntry& device,
                                                             std::string_view serviceName) {
  auto dc = TRY(ConnectToService(ctx, device, serviceName));
  return newDtxConnection(std::move(dc));
}

ql::Result<std::unique_ptr<Connection>> NewTunnelConnection(const ql::Context& ctx, const DeviceEntry& device,
                                                            std::string_view serviceName) {
  auto dc = TRY(ConnectToServiceTunnelIface(ctx, device, serviceName));
  return newDtxConnection(std::move(dc));
}

}  // namespace ios::dtx
