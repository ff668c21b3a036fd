// The QUIC client on ngtcp2 (its pre-1.0 API, kept to this file) with GnuTLS for the handshake.
// The I/O thread holds the lock while it drives ngtcp2 and releases it only while it waits on the
// socket; callers queue work under the lock and wake it through the socket's wake-up.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "ios/tunnel/quic.h"
#include "platform/net/datagram.h"

namespace ios::tunnel::quic {
namespace {

using Clock = std::chrono::steady_clock;

// These windows bound what can pile up unread: 256 KiB for one stream, and 1 MiB for the
// connection, which is four full streams.
constexpr uint64_t kStreamWindow = 256 * 1024;
constexpr uint64_t kConnWindow = 1024 * 1024;
// Bytes a stream may hold unacknowledged before Write waits.
constexpr size_t kStreamSendLimit = 1024 * 1024;
// USB Ethernet links carry 1500-byte frames: an IPv6 UDP payload of 1452 bytes.
constexpr size_t kUdpPayload = 1452;

// Every time stamp given to ngtcp2 comes from this one monotonic clock, in nanoseconds; mixing in
// another clock would upset its timers.
ngtcp2_tstamp now() {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void randomBytes(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// One stream's state, shared by the caller's QuicStream and the connection's map and guarded by
// ConnImpl::mu. Until sending is given up, ackBase <= acked <= sent <= queued holds. With three
// chunks of 100 bytes, 250 sent and 120 acknowledged, ackBase is 100 and two chunks remain, since
// a chunk is freed only as a whole.
struct StreamState {
  int64_t id = -1;
  // Received and not yet read.
  std::deque<uint8_t> in;
  // Also set when ngtcp2 closes the stream, so that a waiting reader ends.
  bool finReceived = false;
  bool reset = false;
  bool readShut = false;   // local: reads end, incoming bytes are dropped
  uint64_t consumed = 0;   // read by the caller, not yet returned to the flow-control window
  // Sent data, kept until acknowledged: chunks from offset ackBase on.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t ackBase = 0;    // stream offset of chunks.front()
  uint64_t queued = 0;     // stream offset after the last queued byte
  uint64_t sent = 0;       // stream offset handed to ngtcp2
  uint64_t acked = 0;      // contiguous acknowledged offset
  // Maps the start of a range to its end offset, exclusive.
  std::map<uint64_t, uint64_t> ackedAhead;  // acknowledged ranges beyond `acked`
  bool finQueued = false, finSent = false;
  bool blocked = false;    // flow control: wait for the peer's credit
  // Also set by run() when the connection ends, and by applyRequests on a stream that could not be
  // opened.
  bool closed = false;     // ngtcp2 closed it
};

}  // namespace

// State shared by the connection object, its streams and the I/O thread, each holding a
// shared_ptr. mu guards what changes after the dial. The single cv serves readers, writers,
// openers and the dial alike, so changes use notify_all and each waiter tests its own condition
// again; notify_one could wake the wrong one.
struct ConnImpl {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<ql::net::DatagramSocket> udp;
  std::thread io;
  // Once the I/O thread runs, only that thread calls into ngtcp2 with it, under mu; other threads
  // leave requests in the fields below.
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  // The GnuTLS session keeps a pointer to this member, so a ConnImpl must stay at one address.
  ngtcp2_crypto_conn_ref ref{};
  std::vector<uint8_t> pinned;
  std::string alpn;
  // Set by verifyCb; libError prefers it, because ngtcp2 reports a refused certificate only as a
  // general crypto failure.
  std::string verifyFailure;

  bool handshakeDone = false;
  bool ended = false;
  ql::Status endErr;
  bool closeRequested = false;
  bool moreToWrite = false;  // the last round stopped at its packet limit
  bool moreToRead = false;   // the last read batch stopped at its limit
  uint64_t closeCode = 0;
  std::string closeReason;
  ql::Signal done;

  // Both queues are limited to kDatagramQueue entries, but differently: a full outgoing queue
  // makes the sender wait, a full incoming one drops the new datagram.
  std::deque<std::vector<uint8_t>> outDatagrams, inDatagrams;
  uint64_t maxDatagram = 0;  // the peer's limit, known after the handshake
  uint64_t connConsumed = 0;

  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  // Streams asked for but not yet created. applyRequests turns each into an entry of `opened`, and
  // an opener that gives up takes its request back.
  int openRequests = 0;
  std::deque<std::shared_ptr<StreamState>> opened;
  bool streamsBlocked = false;

  // The pointers are null if the set-up stopped early. The order matters: the connection refers to
  // the TLS session, and the session refers to the credentials.
  ~ConnImpl() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // The I/O thread looks at the queues again only when its socket wait returns, so whoever queues
  // work must also call this.
  void wakeIo() { udp->Wake(); }

  ngtcp2_path path() const {
    return {{const_cast<ngtcp2_sockaddr*>(udp->LocalAddress()), ngtcp2_socklen(udp->LocalAddressLength())},
            {const_cast<ngtcp2_sockaddr*>(udp->RemoteAddress()), ngtcp2_socklen(udp->RemoteAddressLength())},
            nullptr};
  }

  // Under mu: the end of the connection, seen by every waiter.
  void finish(ql::Status err) {
    // The first reason wins; a later failure or a close does not overwrite it.
    if (ended) return;
    ended = true;
    endErr = std::move(err);
    cv.notify_all();
  }

  // A Status without an error converts to true, so a connection that ended without one still gives
  // its callers ErrClosed.
  ql::Status endedErr() const { return endErr ? ql::Status(ql::Fail(ql::ErrClosed())) : endErr; }

  void run();
  bool readPackets();
  bool writePackets();
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  void applyRequests();
  ql::Error libError(int rv, std::string_view what);
};

namespace {

// Wakes a wait on the connection when ctx ends. A context's hooks run before its Done() reads
// fired, so the wait looks at the flag this sets, under the connection's lock.
class CtxWake {
 public:
  // Build this before taking c.mu, as the hook locks it. Declared ahead of the lock, it is also
  // destroyed after the lock is released, so a hook waiting for the mutex can finish.
  CtxWake(ConnImpl& c, const ql::Context& ctx) : ended_(std::make_shared<bool>(false)) {
    hook_ = ctx.OnDone([&c, ended = ended_] {
      // Setting the flag under the lock keeps a waiter from testing its condition, missing the
      // notify and then sleeping on.
      std::lock_guard lock(c.mu);
      *ended = true;
      c.cv.notify_all();
    });
  }
  bool Ended() const { return *ended_; }  // under c.mu

 private:
  // Shared with the hook, so the flag exists for as long as either side uses it.
  std::shared_ptr<bool> ended_;
  ql::SignalHook hook_;
};

// The ngtcp2 callbacks below run inside calls made by the I/O thread, which already holds mu. They
// may change the state directly, but locking mu there would deadlock.
ConnImpl* implOf(void* user) { return static_cast<ConnImpl*>(user); }

// Lets the ngtcp2 crypto helpers get from the TLS session to the connection through the ref stored
// in the session.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

// ngtcp2 picks the length of the id; the token lets the peer signal a stateless reset for it.
int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int handshakeCompletedCb(ngtcp2_conn* conn, void* user) {
  ConnImpl* c = implOf(user);
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn);
  // What one packet holds beside its header, tag and the frame's own header.
  const uint64_t fits = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn) - 64;
  // With a 1452-byte payload, `fits` is 1388, and a smaller limit announced by the peer wins. A
  // result of 0 makes SendDatagram refuse.
  c->maxDatagram = p ? std::min<uint64_t>(p->max_datagram_frame_size, fits) : 0;
  c->handshakeDone = true;
  c->cv.notify_all();
  return 0;
}

int recvStreamDataCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                     void* user, void*) {
  ConnImpl* c = implOf(user);
  auto it = c->streams.find(id);
  // Late data can arrive for a stream already erased from the map or shut for reading. Without the
  // returned credit, the dropped bytes would use up the connection window for good.
  if (it == c->streams.end() || it->second->readShut) {
    // Nobody reads it: the credit goes straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  StreamState& s = *it->second;
  // Flow control bounds what the peer may send ahead of the reader.
  s.in.insert(s.in.end(), data, data + len);
  // The end mark may come with the last bytes or alone; Read reports it only after `in` is empty.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.finReceived = true;
  c->cv.notify_all();
  return 0;
}

// Moves the acknowledged offset forward and frees chunks. If bytes 100 to 200 are acknowledged
// first, they wait in ackedAhead; when 0 to 100 follows, `acked` becomes 100, the loop finds the
// stored range starting there and `acked` ends at 200.
int ackedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  ConnImpl* c = implOf(user);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  StreamState& s = *it->second;
  if (offset > s.acked) {
    uint64_t& end = s.ackedAhead[offset];
    // A second range with the same start only ever lengthens the stored one.
    end = std::max(end, offset + len);
  } else {
    s.acked = std::max(s.acked, offset + len);
  }
  while (!s.ackedAhead.empty() && s.ackedAhead.begin()->first <= s.acked) {
    s.acked = std::max(s.acked, s.ackedAhead.begin()->second);
    s.ackedAhead.erase(s.ackedAhead.begin());
  }
  // A chunk acknowledged in part stays whole, since ngtcp2 may still need its tail for a
  // retransmission.
  while (!s.chunks.empty() && s.ackBase + s.chunks.front().size() <= s.acked) {
    s.ackBase += s.chunks.front().size();
    s.chunks.pop_front();
  }
  // Write may be waiting for the unacknowledged amount to fall below its limit.
  c->cv.notify_all();
  return 0;
}

// Only the map entry goes; a QuicStream still holds the state, so bytes already received can be
// read before the end of the stream shows.
int streamCloseCb(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
  ConnImpl* c = implOf(user);
  if (auto it = c->streams.find(id); it != c->streams.end()) {
    it->second->closed = true;
    it->second->finReceived = true;
    it->second->chunks.clear();
    c->streams.erase(it);
  }
  c->cv.notify_all();
  return 0;
}

int streamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  ConnImpl* c = implOf(user);
  // Read looks at buffered bytes before this flag, so data received ahead of the reset is still
  // delivered.
  if (auto it = c->streams.find(id); it != c->streams.end()) it->second->reset = true;
  c->cv.notify_all();
  return 0;
}

int extendStreamsCb(ngtcp2_conn*, uint64_t, void* user) {
  // The next applyRequests tries the waiting opens again.
  implOf(user)->streamsBlocked = false;
  return 0;
}

int extendStreamDataCb(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  ConnImpl* c = implOf(user);
  // Makes the stream eligible again in the next writePackets round.
  if (auto it = c->streams.find(id); it != c->streams.end()) it->second->blocked = false;
  return 0;
}

int recvDatagramCb(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  ConnImpl* c = implOf(user);
  // A reader that falls behind loses datagrams, as on any datagram path.
  if (c->inDatagrams.size() >= kDatagramQueue) return 0;
  c->inDatagrams.emplace_back(data, data + len);
  c->cv.notify_all();
  return 0;
}

// The handshake accepts the server only when its certificate carries the expected key; the TLS
// handshake itself proves the server holds that key.
int verifyCb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnImpl* c = static_cast<ConnImpl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    c->verifyFailure = "the device presented no certificate";
    return -1;
  }
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_datum_t der{};
  bool match = false;
  // Each step needs the one before it, and the first failure leaves `match` false; the handles not
  // reached stay null, which the clean-up below checks.
  if (gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_pubkey_init(&pub) == 0 && gnutls_pubkey_import_x509(pub, crt, 0) == 0 &&
      gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der) == 0) {
    match = der.size == c->pinned.size() && std::equal(c->pinned.begin(), c->pinned.end(), der.data);
  }
  if (der.data) gnutls_free(der.data);
  if (pub) gnutls_pubkey_deinit(pub);
  if (crt) gnutls_x509_crt_deinit(crt);
  if (!match) {
    c->verifyFailure = "the device's certificate does not carry the device's public key";
    return -1;
  }
  // ALPN is mandatory: a server that chose none is refused too.
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != c->alpn) {
    c->verifyFailure = "the device did not agree on the application protocol";
    return -1;
  }
  return 0;
}

// Builds the GnuTLS priority string, limited to TLS 1.3 as QUIC requires. An empty list keeps the
// default groups; otherwise only the named ones are offered, in the given order. X25519 and P-256
// append ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1". Unknown names are skipped.
std::string groupPriority(const std::vector<std::string>& curves) {
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  if (curves.empty()) return p;
  p += ":-GROUP-ALL";
  for (const std::string& c : curves) {
    if (c == "P-256") p += ":+GROUP-SECP256R1";
    else if (c == "P-384") p += ":+GROUP-SECP384R1";
    else if (c == "P-521") p += ":+GROUP-SECP521R1";
    else if (c == "X25519") p += ":+GROUP-X25519";
  }
  return p;
}

}  // namespace

// Picks the most telling text: the reason from verifyCb, then the TLS alert, then ngtcp2's own
// description.
ql::Error ConnImpl::libError(int rv, std::string_view what) {
  if (!verifyFailure.empty()) return ql::Errorf("QUIC handshake failed: {}", verifyFailure);
  if (rv == NGTCP2_ERR_CRYPTO) {
    if (uint8_t alert = ngtcp2_conn_get_tls_alert(conn); alert != 0)
      return ql::Errorf("QUIC handshake failed: TLS alert {}", alert);
    return ql::Error("QUIC handshake failed");
  }
  return ql::Errorf("QUIC {}: {}", what, ngtcp2_strerror(rv));
}

// Sends the closing packet once and ignores a send failure. The caller must still call finish(),
// as this changes nothing the waiters look at.
void ConnImpl::sendClose(const ngtcp2_connection_close_error& ccerr) {
  std::array<uint8_t, kUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now());
  if (n > 0) (void)udp->Send(std::span<const uint8_t>(buf.data(), size_t(n)));
}

// Under mu: what callers queued (stream opens, read credit, shut-downs).
void ConnImpl::applyRequests() {
  // Opens asked for too early stay counted and are tried again in a later round.
  while (openRequests > 0 && handshakeDone && !streamsBlocked) {
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      // The request has not been counted down yet, so it survives until extendStreamsCb clears the
      // flag.
      streamsBlocked = true;
      break;
    }
    --openRequests;
    auto s = std::make_shared<StreamState>();
    if (rv != 0) {
      s->closed = true;  // the opener sees a closed stream and fails
    } else {
      s->id = id;
      streams[id] = s;
    }
    opened.push_back(std::move(s));
    cv.notify_all();
  }
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    StreamState& s = *it->second;
    // Gives back credit for bytes the caller has read. The stream's window is extended at once,
    // while the connection's share is summed up for a single call after the loop.
    if (s.consumed > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, s.id, s.consumed);
      connConsumed += s.consumed;
      s.consumed = 0;
    }
    // Bytes buffered before the reader shut down will not be read now, so they are dropped and
    // their credit returned as if they had been.
    if (s.readShut && !s.in.empty()) {
      ngtcp2_conn_extend_max_stream_offset(conn, s.id, s.in.size());
      connConsumed += s.in.size();
      s.in.clear();
    }
  }
  if (connConsumed > 0) {
    ngtcp2_conn_extend_max_offset(conn, connConsumed);
    connConsumed = 0;
  }
}

// Feeds waiting packets to ngtcp2, whose callbacks fill the streams and queues. It returns false
// only after finish() has recorded why the connection is over; true means carry on, even if
// nothing was read.
bool ConnImpl::readPackets() {
  moreToRead = false;
  std::array<uint8_t, 65536> buf;
  // A bounded batch: under a flood the acknowledgements and our own sends still get their turn.
  for (int i = 0; i < 64; ++i) {
    // Nothing more for now, or a failed read: a port-unreachable report is only a lost packet to
    // QUIC, and a socket that fails for good shows as the peer's silence.
    auto got = udp->TryReceive(buf);
    if (!got || !got->has_value()) return true;
    const ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, buf.data(), **got, now());
    if (rv == 0) continue;
    // The peer has closed the connection, so no closing packet is sent back; its error code goes
    // to the waiters.
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error cc;
      ngtcp2_conn_get_connection_close_error(conn, &cc);
      if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        finish(ql::Fail(ql::Errorf("QUIC connection closed by the peer (application error 0x{:x})", cc.error_code)));
      else
        finish(ql::Fail(ql::Errorf("QUIC connection closed by the peer (transport error 0x{:x})", cc.error_code)));
      return false;
    }
    // For other failures the peer is told before the local waiters are.
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    sendClose(cc);
    finish(ql::Fail(libError(rv, "read failed")));
    return false;
  }
  // All 64 reads gave a packet, so more may be waiting; run() then polls without sleeping and
  // reads again.
  moreToRead = true;
  return true;
}

// Builds and sends packets until nothing is left, the congestion window is full or 256 have gone
// out. Like readPackets, it returns false only after finish().
bool ConnImpl::writePackets() {
  moreToWrite = false;
  std::array<uint8_t, kUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // One time stamp for the whole round: a packet built over several calls needs the same one.
  const ngtcp2_tstamp ts = now();
  // A packet under construction (after WRITE_MORE) must be finished before anything else calls
  // into ngtcp2, so the round stops only between packets.
  for (int packets = 0;;) {
    if (packets == 256) {
      moreToWrite = true;
      return true;
    }
    ngtcp2_pkt_info pi;
    ngtcp2_ssize n = 0;
    // Datagrams first: they carry the tunnel's packets; then stream data; then control frames.
    if (handshakeDone && !outDatagrams.empty()) {
      const std::vector<uint8_t>& d = outDatagrams.front();
      ngtcp2_vec v{const_cast<uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // `d` refers to the front entry, so it must not be used after this pop. A datagram not taken
      // stays at the front for the next try.
      if (accepted) {
        outDatagrams.pop_front();
        cv.notify_all();
      }
      // The packet has room left: go round again and add another datagram or stream data to the
      // same buffer.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        // Larger than the peer takes: dropped, as a router drops an oversized packet.
        if (!accepted) outDatagrams.pop_front();
        cv.notify_all();
        continue;
      }
      if (n == 0 && !accepted && ngtcp2_conn_get_cwnd_left(conn) >= kUdpPayload) {
        // Not congestion: it cannot fit a packet at all.
        outDatagrams.pop_front();
        cv.notify_all();
        continue;
      }
    } else {
      StreamState* pick = nullptr;
      // The map is ordered, so the lowest stream id with unsent data or an unsent end mark is
      // served first.
      for (auto& [id, s] : streams)
        if (!s->blocked && (s->sent < s->queued || (s->finQueued && !s->finSent))) {
          pick = s.get();
          break;
        }
      if (pick) {
        std::array<ngtcp2_vec, 8> vecs;
        size_t nv = 0;
        uint64_t at = pick->ackBase;
        // Collects up to eight pieces of unsent data, stepping over what was sent but not yet
        // acknowledged. A chunk of 100 bytes at offset 60 with `sent` at 100 gives skip = 40, so
        // its last 60 bytes are offered.
        for (auto& ch : pick->chunks) {
          if (nv == vecs.size()) break;
          uint64_t end = at + ch.size();
          if (end > pick->sent) {
            uint64_t skip = pick->sent > at ? pick->sent - at : 0;
            vecs[nv++] = ngtcp2_vec{ch.data() + skip, size_t(ch.size() - skip)};
          }
          at = end;
        }
        // The end mark may go along only if the pieces reach the last queued byte. With nine
        // unsent chunks of 10 bytes, the loop stops at 80 of 90 and the mark waits.
        const bool allIn = at == pick->queued;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (pick->finQueued && allIn) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        // Stays negative if no stream frame went into the packet; 0 is a real result, for an end
        // mark without data.
        ngtcp2_ssize taken = -1;
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), buf.size(), &taken, flags, pick->id,
                                      vecs.data(), nv, ts);
        if (taken >= 0) {
          pick->sent += uint64_t(taken);
          // ngtcp2 may take fewer bytes than offered, and the end mark counts as sent only when
          // all of them went.
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && pick->sent == pick->queued) pick->finSent = true;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // Without this flag the loop would pick the same stream again and spin;
          // extendStreamDataCb clears it.
          pick->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // The stream takes no more data. Counting everything as sent stops it from being picked
          // again, and ackBase moves along because chunk offsets are counted from it.
          pick->sent = pick->queued;
          pick->finSent = true;
          pick->chunks.clear();
          pick->ackBase = pick->queued;
          cv.notify_all();
          continue;
        }
      } else {
        n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), ts);
      }
    }
    if (n < 0) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, int(n), nullptr, 0);
      sendClose(cc);
      finish(ql::Fail(libError(int(n), "write failed")));
      return false;
    }
    // Unsent data stays queued for a later round, after an acknowledgement or a timer.
    if (n == 0) return true;  // nothing more, or the congestion window is full
    (void)udp->Send(std::span<const uint8_t>(buf.data(), size_t(n)));
    ++packets;
  }
}

// The body of the I/O thread. Each round applies the callers' requests, writes, sleeps until the
// socket, a wake-up or ngtcp2's timer calls, then reads and handles an expired timer. Each way out
// of the loop has gone through finish(), so endErr is set by the time the waiters are woken.
void ConnImpl::run() {
  std::unique_lock lock(mu);
  while (!ended) {
    // Checked at the top of each round, so a close goes ahead of data still queued.
    if (closeRequested) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_application_error(
          &cc, closeCode, reinterpret_cast<const uint8_t*>(closeReason.data()), closeReason.size());
      sendClose(cc);
      finish(ql::Fail(ql::ErrClosed()));
      break;
    }
    applyRequests();
    if (!writePackets()) break;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    const ngtcp2_tstamp t = now();
    int timeoutMs = -1;
    // Rounds up to whole milliseconds: 1.5 ms left gives 2, where rounding down would wake too
    // early and spin. The wait is capped at one minute; with no timer set, -1 stays.
    if (expiry != UINT64_MAX) timeoutMs = expiry <= t ? 0 : int(std::min<uint64_t>((expiry - t + 999999) / 1000000, 60000));
    if (moreToWrite || moreToRead) timeoutMs = 0;
    // The one place where the lock is released, so callers get in to queue work while the thread
    // sleeps.
    lock.unlock();
    auto ready = udp->Wait(timeoutMs);
    lock.lock();
    const bool readable = ready && ready->readable;
    if ((moreToRead || readable) && !readPackets()) break;
    // The expiry is read again because the packets just handled may have moved it. What the timer
    // makes due is sent by writePackets in the next round.
    if (ngtcp2_conn_get_expiry(conn) <= now()) {
      int rv = ngtcp2_conn_handle_expiry(conn, now());
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        finish(ql::Fail(ql::Error("QUIC connection timed out: the peer stopped answering")));
        break;
      }
      if (rv != 0) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        sendClose(cc);
        finish(ql::Fail(libError(rv, "timer failed")));
        break;
      }
    }
  }
  // Streams still held by callers learn here that nothing moves any more; an opener that finds its
  // new stream closed reports a failure.
  for (auto& [id, s] : streams) s->closed = true;
  streams.clear();
  cv.notify_all();
  lock.unlock();
  // Fired after the lock is released, so that whatever it sets off can take mu, and after
  // finish(), so Err() already has the reason.
  done.Fire();
}

namespace {

// The caller's handle on one stream. It only moves bytes and flags in the shared state under the
// lock; the I/O thread does the protocol work.
class QuicStream final : public ql::net::Stream {
 public:
  QuicStream(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~QuicStream() override { (void)Close(); }

  ql::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(c_->mu);
    // The conditions are tested below in order of precedence: a local close, buffered data, a
    // reset, the end of the stream, and last the end of the connection. Data that has arrived is
    // therefore still delivered after the connection has ended.
    c_->cv.wait(lock, [&] { return !s_->in.empty() || s_->finReceived || s_->reset || s_->readShut || c_->ended; });
    if (localClosed_) return ql::Fail(ql::ErrClosed());
    if (!s_->in.empty() && !s_->readShut) {
      size_t n = std::min(buf.size(), s_->in.size());
      std::copy_n(s_->in.begin(), n, buf.begin());
      s_->in.erase(s_->in.begin(), s_->in.begin() + long(n));
      s_->consumed += n;
      // Waking the I/O thread for each small read would be wasteful, so it waits for a quarter of
      // the window, 65536 bytes. Until then the peer still has credit for the rest.
      if (s_->consumed >= kStreamWindow / 4 && !c_->ended) c_->wakeIo();
      return n;
    }
    if (s_->reset) return ql::Fail(ql::Error("QUIC stream reset by the peer"));
    if (s_->finReceived || s_->readShut) return ql::Fail(ql::ErrEndOfStream());
    return ql::Fail(c_->endedErr().error());
  }

  // Takes at most 64 KiB per call and returns the amount, so callers must loop: of 200000 bytes
  // the first call takes 65536. Success means queued, not delivered.
  ql::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (buf.empty()) return size_t(0);
    std::unique_lock lock(c_->mu);
    auto pending = [&] { return s_->queued - s_->acked; };
    // The limit is tested before adding, so the unacknowledged amount may pass 1 MiB by just under
    // one 64 KiB piece.
    c_->cv.wait(lock, [&] { return pending() < kStreamSendLimit || s_->finQueued || s_->closed || c_->ended; });
    if (localClosed_) return ql::Fail(ql::ErrClosed());
    if (c_->ended) return ql::Fail(c_->endedErr().error());
    if (s_->finQueued || s_->closed) return ql::Fail(ql::Error("QUIC stream closed for writing"));
    size_t n = std::min<size_t>(buf.size(), 64 * 1024);
    // Copied into a vector of its own that is not changed afterwards: ngtcp2 keeps pointers to
    // stream data until it is acknowledged, and adding to the deque's end does not move the other
    // chunks.
    s_->chunks.emplace_back(buf.begin(), buf.begin() + long(n));
    s_->queued += n;
    c_->wakeIo();
    return n;
  }

  // Does not wait for delivery. Queued bytes still go out, followed by the end mark, while the
  // connection lives. A second call does nothing, so the destructor may follow an explicit Close.
  ql::Status Close() override {
    std::lock_guard lock(c_->mu);
    if (localClosed_) return {};
    localClosed_ = true;
    shut(ql::net::ShutdownHow::kBoth);
    return {};
  }

  ql::Status Shutdown(ql::net::ShutdownHow how) override {
    std::lock_guard lock(c_->mu);
    // localClosed_ stays false here, so a Read after shutting down the reading side gives the end
    // of the stream and not ErrClosed.
    shut(how);
    return {};
  }

 private:
  // Call under mu. It only sets flags: applyRequests then drops unread bytes, and writePackets
  // sends the end mark after the queued data.
  void shut(ql::net::ShutdownHow how) {
    if (how != ql::net::ShutdownHow::kWrite) s_->readShut = true;
    if (how != ql::net::ShutdownHow::kRead) s_->finQueued = true;
    c_->cv.notify_all();
    if (!c_->ended) c_->wakeIo();
  }

  std::shared_ptr<ConnImpl> c_;
  std::shared_ptr<StreamState> s_;
  bool localClosed_ = false;  // under c_->mu
};

// The caller's handle on the connection. Its destructor closes with code 0 and joins the I/O
// thread. The thread and the streams hold only the ConnImpl, so they do not keep this object
// alive.
class QuicConnection final : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<ConnImpl> c) : c_(std::move(c)) {}
  ~QuicConnection() override { (void)CloseWithError(0, ""); }

  ql::Status SendDatagram(std::span<const uint8_t> data) override {
    std::unique_lock lock(c_->mu);
    if (c_->ended) return c_->endedErr();
    if (c_->maxDatagram == 0) return ql::Fail(ql::Error("QUIC datagrams are not enabled by the peer"));
    // Refused before queueing, so the caller learns of it; with a limit of 1388, 1389 bytes fail.
    if (data.size() > c_->maxDatagram)
      return ql::Fail(ql::Errorf("QUIC datagram of {} bytes is larger than the peer takes ({})", data.size(),
                                 c_->maxDatagram));
    // A full queue holds the sender back until writePackets takes a datagram off.
    c_->cv.wait(lock, [&] { return c_->outDatagrams.size() < kDatagramQueue || c_->ended; });
    if (c_->ended) return c_->endedErr();
    c_->outDatagrams.emplace_back(data.begin(), data.end());
    c_->wakeIo();
    return {};
  }

  ql::Result<std::vector<uint8_t>> ReceiveDatagram(const ql::Context& ctx) override {
    CtxWake wake(*c_, ctx);
    std::unique_lock lock(c_->mu);
    c_->cv.wait(lock, [&] { return !c_->inDatagrams.empty() || c_->ended || wake.Ended(); });
    // Checked first, so datagrams that arrived before the connection or the context ended are
    // still handed out.
    if (!c_->inDatagrams.empty()) {
      std::vector<uint8_t> d = std::move(c_->inDatagrams.front());
      c_->inDatagrams.pop_front();
      return d;
    }
    if (c_->ended) return ql::Fail(c_->endedErr().error());
    lock.unlock();
    return ql::Fail(ctx.Err().error());
  }

  // Leaves a request for the I/O thread and waits for a stream. Waiting openers are
  // interchangeable: whichever wakes first takes the front of `opened`.
  ql::Result<std::shared_ptr<ql::net::Stream>> OpenStream(const ql::Context& ctx) override {
    CtxWake wake(*c_, ctx);
    std::unique_lock lock(c_->mu);
    if (c_->ended) return ql::Fail(c_->endedErr().error());
    ++c_->openRequests;
    c_->wakeIo();
    c_->cv.wait(lock, [&] { return !c_->opened.empty() || c_->ended || wake.Ended(); });
    if (c_->opened.empty()) {
      // The request was not served, so it is withdrawn; otherwise a stream would later be opened
      // that nobody collects.
      --c_->openRequests;
      if (c_->ended) return ql::Fail(c_->endedErr().error());
      lock.unlock();
      return ql::Fail(ctx.Err().error());
    }
    std::shared_ptr<StreamState> s = std::move(c_->opened.front());
    c_->opened.pop_front();
    if (s->closed) return ql::Fail(ql::Error("QUIC stream could not be opened"));
    return std::shared_ptr<ql::net::Stream>(std::make_shared<QuicStream>(c_, std::move(s)));
  }

  // Asks the I/O thread to send the close and waits until it has ended. Only the first code and
  // reason count. It must not be called on the I/O thread, which would then join itself.
  ql::Status CloseWithError(uint64_t code, std::string_view reason) override {
    {
      std::lock_guard lock(c_->mu);
      if (!c_->closeRequested && !c_->ended) {
        c_->closeRequested = true;
        c_->closeCode = code;
        c_->closeReason = std::string(reason);
      }
      c_->wakeIo();
    }
    // A mutex of its own lets concurrent closers take turns at the join; holding mu here would
    // block the very thread being waited for.
    std::lock_guard join(joinMu_);
    if (c_->io.joinable()) c_->io.join();
    return {};
  }

  ql::Signal Done() const override { return c_->done; }
  ql::Status Err() const override {
    std::lock_guard lock(c_->mu);
    if (!c_->ended) return {};
    return c_->endErr;
  }

 private:
  std::shared_ptr<ConnImpl> c_;
  std::mutex joinMu_;
};

// Prepares the TLS session before ngtcp2 is given it. On a failure it simply returns, since
// ConnImpl's destructor frees what was already allocated.
ql::Status setupTls(ConnImpl& c, const ClientTls& tls) {
  if (gnutls_certificate_allocate_credentials(&c.cred) != 0) return ql::Fail(ql::Error("QUIC: TLS credentials failed"));
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.CertificatePem.data())),
                      unsigned(tls.CertificatePem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.KeyPem.data())),
                     unsigned(tls.KeyPem.size())};
  // Success may be a positive number here, so only negative values are errors, unlike the calls
  // checked against 0.
  if (int rv = gnutls_certificate_set_x509_key_mem2(c.cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0); rv < 0)
    return ql::Fail(ql::Errorf("QUIC: the client certificate or key does not load: {}", gnutls_strerror(rv)));
  if (gnutls_init(&c.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return ql::Fail(ql::Error("QUIC: TLS session failed"));
  const std::string prio = groupPriority(tls.Curves);
  if (int rv = gnutls_priority_set_direct(c.session, prio.c_str(), nullptr); rv != 0)
    return ql::Fail(ql::Errorf("QUIC: TLS priorities refused: {}", gnutls_strerror(rv)));
  if (ngtcp2_crypto_gnutls_configure_client_session(c.session) != 0)
    return ql::Fail(ql::Error("QUIC: TLS session set-up failed"));
  c.ref.get_conn = getConn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.session, &c.ref);
  if (gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, c.cred) != 0)
    return ql::Fail(ql::Error("QUIC: TLS credentials refused"));
  if (!tls.Alpn.empty()) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.Alpn.data())), unsigned(tls.Alpn.size())};
    if (gnutls_alpn_set_protocols(c.session, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0)
      return ql::Fail(ql::Error("QUIC: ALPN refused"));
  }
  // verifyCb compares with these during the handshake, so they are set before the I/O thread
  // starts.
  c.alpn = tls.Alpn;
  c.pinned = tls.ServerPublicKey;
  gnutls_session_set_verify_function(c.session, verifyCb);
  return {};
}

ql::Status setupSocket(ConnImpl& c, std::string_view address) {
  c.udp = TRY_PREFIXF(ql::net::DatagramSocket::Dial(address), "QUIC: ");
  return {};
}

}  // namespace

// Sets up socket, TLS and connection on the calling thread, then starts the I/O thread and waits
// for the handshake, an early end or the context.
ql::Result<std::shared_ptr<Connection>> DialAddr(const ql::Context& ctx, std::string_view address,
                                                 const ClientTls& tls, const Config& config) {
  TRY(ctx.Err());
  auto c = std::make_shared<ConnImpl>();
  TRY(setupSocket(*c, address));
  TRY(setupTls(*c, tls));

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newCidCb;
  cb.handshake_completed = handshakeCompletedCb;
  cb.recv_stream_data = recvStreamDataCb;
  cb.acked_stream_data_offset = ackedCb;
  cb.stream_close = streamCloseCb;
  cb.stream_reset = streamResetCb;
  cb.extend_max_local_streams_bidi = extendStreamsCb;
  cb.extend_max_stream_data = extendStreamDataCb;
  cb.recv_datagram = recvDatagramCb;

  // The server's real id is not known yet, so the first packets carry a random destination id, for
  // which QUIC asks at least 8 bytes.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  randomBytes(scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  // Packets may have this size from the start, without probing the path; the send buffers are
  // sized by the same constant.
  settings.max_tx_udp_payload_size = kUdpPayload;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
  settings.handshake_timeout = UINT64_MAX;  // the caller's context bounds the dial

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  // The peer may open no streams, so each stream in the map comes from OpenStream.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = uint64_t(config.MaxIdleTimeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = config.EnableDatagrams ? 65535 : 0;

  // Needs the socket's addresses, which is why setupSocket comes first.
  const ngtcp2_path path = c->path();
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, c.get());
      rv != 0)
    return ql::Fail(ql::Errorf("QUIC: connection set-up failed: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  if (config.KeepAlivePeriod.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->conn, uint64_t(config.KeepAlivePeriod.count()) * NGTCP2_MILLISECONDS);

  // Made before the thread starts, so from here on its close joins the thread on each way out.
  auto conn = std::make_shared<QuicConnection>(c);
  c->io = std::thread([c] { c->run(); });

  ql::Status failed;
  {
    CtxWake wake(*c, ctx);
    std::unique_lock lock(c->mu);
    // An ended connection is looked at before a finished handshake, and a handshake that finished
    // wins over a context that ended at the same moment.
    c->cv.wait(lock, [&] { return c->handshakeDone || c->ended || wake.Ended(); });
    if (c->ended) failed = c->endErr ? ql::Status(ql::Fail(ql::ErrClosed())) : c->endErr;
    else if (!c->handshakeDone) failed = ql::Fail(ql::ErrCanceled());
  }
  // True means no error: the handshake is done. Below this line the dial has failed, and the
  // context's own error is preferred over the connection's.
  if (failed) return conn;
  (void)conn->CloseWithError(0, "");
  if (auto st = ctx.Err(); !st) return ql::Fail(std::move(st).error());
  return ql::Fail(std::move(failed).error());
}

}  // namespace ios::tunnel::quic
