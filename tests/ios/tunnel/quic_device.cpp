// The device end of a QUIC tunnel for the tests, written straight on ngtcp2's server API and
// GnuTLS (not on the client wrapper under test): one connection, the parameter exchange answered
// on the client's stream, and datagrams relayed to a TUN device in a network namespace, where the
// kernel's TCP/IPv6 stack answers.
//
//   quic_device CERT.pem KEY.pem NETNS INDEX MTU
//
// Ends when its standard input closes.
// Prints "port N" once listening on [::1], then one line per event: "handshake group=G alpn=A
// clientcert=yes|no", "first datagram LEN zeros=0|1" or "first stream", "request JSON",
// "closed by host application|transport code=N reason=R" or another "closed ...". NETNS "-"
// makes no TUN device (datagrams after the first are then dropped).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr char kAlpn[] = "RemotePairingTunnelProtocol";

// The state that main's loop and the ngtcp2 callbacks share; all of it is used on one thread.
// ngtcp2 holds a pointer to this object and GnuTLS one to ref, so it must stay at one address
// while they live.
struct Device {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  int udp = -1, tun = -1;
  sockaddr_in6 local{}, remote{};
  bool sawAppEvent = false;
  std::string request;      // the exchange request as it arrives
  std::string reply;        // kept alive until acknowledged (never freed)
  // Stays -1 until the request is complete. Once set, main's loop starts sending reply there and
  // onStreamData stops collecting.
  int64_t replyStream = -1;
  size_t replySent = 0;
  std::deque<std::vector<uint8_t>> toHost;
};

// Nanoseconds of a steady clock, the unit ngtcp2 counts in. Expiry times are compared with this
// value, so each timestamp given to the library must come from here.
uint64_t now() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Flushes at once: stdout to a pipe is block-buffered, and a reader waiting for a line would
// otherwise hang.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Returns ip's exit status, or -1 when it could not be started or was killed by a signal. argv
// points into the strings of args, so args must not change once the pointers are collected.
int runIp(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void rnd(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }
void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { rnd(dest, len); }
int newCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
  rnd(cid->data, len);
  cid->datalen = len;
  rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}
// The GnuTLS hooks of ngtcp2 know just the session; its pointer leads to ref, ref to the Device,
// and that to the connection.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Device*>(ref->user_data)->conn; }

int onHandshake(ngtcp2_conn*, void* user) {
  Device* d = static_cast<Device*>(user);
  gnutls_datum_t proto{};
  std::string alpn = gnutls_alpn_get_selected_protocol(d->session, &proto) == 0
                         ? std::string(reinterpret_cast<char*>(proto.data), proto.size)
                         : "none";
  const char* group = gnutls_group_get_name(gnutls_group_get(d->session));
  unsigned n = 0;
  // The client certificate is requested and not required, so a handshake without one still gets
  // here and is reported as "no".
  bool cert = gnutls_certificate_get_peers(d->session, &n) != nullptr && n > 0;
  say(std::string("handshake group=") + (group ? group : "?") + " alpn=" + alpn + " clientcert=" + (cert ? "yes" : "no"));
  return 0;
}

int onStreamData(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, const uint8_t* data, size_t len, void* user,
                 void*) {
  Device* d = static_cast<Device*>(user);
  if (!d->sawAppEvent) {
    d->sawAppEvent = true;
    say("first stream");
  }
  // ngtcp2 does not reopen flow-control windows by itself. Without these two calls a sender would
  // stall after 256 KiB on the stream or 1 MiB on the connection, the limits set in main.
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  if (d->replyStream >= 0) return 0;
  // The request can arrive in pieces, so it is collected until the length byte at offset 9 is
  // satisfied: a 44-byte body is complete at 54 bytes. The casts to uint8_t keep lengths above 127
  // from turning negative.
  d->request.append(reinterpret_cast<const char*>(data), len);
  // "CDTunnel", 0x00, body length, JSON body.
  if (d->request.size() >= 10 && d->request.size() >= size_t(10) + uint8_t(d->request[9])) {
    say("request " + d->request.substr(10, uint8_t(d->request[9])));
    d->replyStream = id;
  }
  return 0;
}

// The first datagram is reported and not passed on, unless stream data came before it. Later ones
// are taken as one IP packet each, and a single write hands it to the TUN device.
int onDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  Device* d = static_cast<Device*>(user);
  if (!d->sawAppEvent) {
    d->sawAppEvent = true;
    bool zeros = true;
    for (size_t i = 0; i < len; ++i) zeros = zeros && data[i] == 0;
    say("first datagram " + std::to_string(len) + " zeros=" + (zeros ? "1" : "0"));
    return 0;
  }
  if (d->tun >= 0) (void)!::write(d->tun, data, len);
  return 0;
}

int acceptAnyClientCert(gnutls_session_t) { return 0; }

// Frees everything, so the leak checker of a sanitizer build finds nothing at exit.
int finish(Device& d, gnutls_certificate_credentials_t cred, int rc) {
  if (d.conn) ngtcp2_conn_del(d.conn);
  if (d.session) gnutls_deinit(d.session);
  gnutls_certificate_free_credentials(cred);
  if (d.tun >= 0) ::close(d.tun);
  ::close(d.udp);
  return rc;
}

bool makeTun(Device& d, const std::string& ns, int index, int mtu) {
  // Interface names hold 15 characters: 3 letters, up to 6 digits of the process ID and the "x"
  // leave 5 for index.
  std::string name = "qlq" + std::to_string(::getpid() % 1000000) + "x" + std::to_string(index);
  d.tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (d.tun < 0) return false;
  ifreq ifr{};
  // IFF_NO_PI drops the 4-byte prefix, so what is read or written is the bare IP packet, just as
  // it travels in a datagram.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(d.tun, TUNSETIFF, &ifr) != 0) return false;
  std::string addr = "fd00:" + std::to_string(index) + "::1/64";
  // The move comes first, since it takes the interface down and strips its addresses, and the
  // later commands look for it inside ns. nodad makes the address usable at once, without
  // duplicate address detection.
  return runIp({"link", "set", name, "netns", ns}) == 0 &&
         runIp({"-n", ns, "link", "set", name, "mtu", std::to_string(mtu), "up"}) == 0 &&
         runIp({"-n", ns, "addr", "add", addr, "dev", name, "nodad"}) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: quic_device CERT KEY NETNS INDEX MTU\n");
    return 2;
  }
  const std::string certPem = readFile(argv[1]), keyPem = readFile(argv[2]);
  const std::string ns = argv[3];
  const int index = std::atoi(argv[4]), mtu = std::atoi(argv[5]);
  Device d;
  // Done before the port is printed, so a test that has read "port" can rely on the interface.
  if (ns != "-" && !makeTun(d, ns, index, mtu)) {
    say("error tun");
    return 1;
  }
  const std::string body = "{\"serverAddress\":\"fd00:" + std::to_string(index) +
                           "::1\",\"serverRSDPort\":58783,\"clientParameters\":{\"address\":\"fd00:" +
                           std::to_string(index) + "::2\",\"netmask\":\"ffff:ffff:ffff:ffff::\",\"mtu\":" +
                           std::to_string(mtu) + "}}";
  // The length is a single byte, so the body may not exceed 255; for index 11 and MTU 1280 it is
  // 141. The zero is added as a char, because inside the literal it would end the string.
  d.reply = std::string("CDTunnel") + '\0' + char(body.size()) + body;

  d.udp = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  d.local.sin6_family = AF_INET6;
  d.local.sin6_addr = in6addr_loopback;
  if (::bind(d.udp, reinterpret_cast<sockaddr*>(&d.local), sizeof d.local) != 0) return 1;
  // The bind left the port to the kernel (port 0); this reads the choice back, both for the "port"
  // line and as the local address of the QUIC path.
  socklen_t ll = sizeof d.local;
  ::getsockname(d.udp, reinterpret_cast<sockaddr*>(&d.local), &ll);
  say("port " + std::to_string(ntohs(d.local.sin6_port)));

  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(certPem.data())), unsigned(certPem.size())};
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())), unsigned(keyPem.size())};
  if (gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM) < 0) {
    say("error certificate");
    return 1;
  }

  std::vector<uint8_t> buf(65536), out(1452);
  // One round: wait, read one UDP packet, collect TUN packets, run due timers, then write until
  // ngtcp2 has nothing more to send or 256 packets are out. Reading comes before writing, so
  // acknowledgements and window updates count in the same round.
  for (;;) {
    uint64_t timeout = -1;
    if (d.conn) {
      uint64_t exp = ngtcp2_conn_get_expiry(d.conn), t = now();
      // Rounded up so the poll does not wake before the timer: 2.5 ms ahead becomes 3 ms.
      // UINT64_MAX means no timer is armed.
      timeout = exp == UINT64_MAX ? 1000 : exp <= t ? 0 : (exp - t) / 1000000 + 1;
    }
    // poll skips a negative descriptor, so a missing TUN device needs no special case. Packets of
    // an existing one are left in the kernel until there is a connection to send them on.
    pollfd fds[3] = {{d.udp, POLLIN, 0}, {d.tun, short(d.tun >= 0 && d.conn ? POLLIN : 0), 0}, {0, POLLIN, 0}};
    ::poll(fds, 3, int(std::min<uint64_t>(timeout, 1000)));
    if (fds[2].revents) return finish(d, cred, 0);  // the test closed our standard input: done
    if (fds[0].revents & POLLIN) {
      socklen_t rl = sizeof d.remote;
      ssize_t n = ::recvfrom(d.udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&d.remote), &rl);
      if (n <= 0) continue;
      ngtcp2_path path{{reinterpret_cast<sockaddr*>(&d.local), sizeof d.local},
                       {reinterpret_cast<sockaddr*>(&d.remote), sizeof d.remote},
                       nullptr};
      if (!d.conn) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, buf.data(), size_t(n)) != 0) continue;
        ngtcp2_callbacks cb{};
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = randCb;
        cb.get_new_connection_id = newCid;
        cb.handshake_completed = onHandshake;
        cb.recv_stream_data = onStreamData;
        cb.recv_datagram = onDatagram;
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now();
        settings.max_tx_udp_payload_size = 1452;
        // Otherwise ngtcp2 would hold packets to 1200 bytes at first, and a datagram with a full
        // 1280-byte IP packet would not fit, as datagrams are not split.
        settings.no_tx_udp_payload_size_shaping = 1;
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // The client compares this with the ID it chose for its first packet and gives up if they
        // differ.
        params.original_dcid = hd.dcid;
        params.initial_max_stream_data_bidi_local = 1 << 18;
        params.initial_max_stream_data_bidi_remote = 1 << 18;
        params.initial_max_data = 1 << 20;
        params.initial_max_streams_bidi = 4;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        // Tells the client that it may send datagrams; the default, 0, forbids them.
        params.max_datagram_frame_size = 65535;
        ngtcp2_cid scid;
        scid.datalen = 16;
        rnd(scid.data, scid.datalen);
        if (ngtcp2_conn_server_new(&d.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                   &d) != 0)
          return finish(d, cred, 1);
        // QUIC leaves out the EndOfEarlyData message of TLS and runs on TLS 1.3 or later, hence
        // the flag and the priority string.
        gnutls_init(&d.session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
        gnutls_priority_set_direct(d.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
        ngtcp2_crypto_gnutls_configure_server_session(d.session);
        // The hooks installed above treat the session pointer as an ngtcp2_crypto_conn_ref, so it
        // must be ref and not the Device.
        d.ref.get_conn = getConn;
        d.ref.user_data = &d;
        gnutls_session_set_ptr(d.session, &d.ref);
        gnutls_credentials_set(d.session, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_certificate_server_set_request(d.session, GNUTLS_CERT_REQUEST);
        gnutls_session_set_verify_function(d.session, acceptAnyClientCert);
        gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), unsigned(std::strlen(kAlpn))};
        gnutls_alpn_set_protocols(d.session, &proto, 1, GNUTLS_ALPN_MANDATORY);
        // Must precede the first ngtcp2_conn_read_pkt, which drives the handshake through this
        // session.
        ngtcp2_conn_set_tls_native_handle(d.conn, d.session);
      }
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(d.conn, &path, &pi, buf.data(), size_t(n), now());
      // Draining means that the host has sent its CONNECTION_CLOSE, the normal end of a test.
      if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(d.conn, &cc);
        const bool app = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        say(std::string("closed by host ") + (app ? "application" : "transport") + " code=" +
            std::to_string(cc.error_code) + " reason=" +
            (cc.reason ? std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen) : ""));
        return finish(d, cred, 0);
      }
      // A failure on this side, such as a handshake that breaks off: a close packet tells the
      // host, which would otherwise wait for its time-out.
      if (rv != 0) {
        say(std::string("closed error=") + ngtcp2_strerror(rv) +
            " alert=" + std::to_string(ngtcp2_conn_get_tls_alert(d.conn)));
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_default(&cc);
        ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_ssize w = ngtcp2_conn_write_connection_close(d.conn, &ps.path, &pi, out.data(), out.size(), &cc, now());
        if (w > 0) ::sendto(d.udp, out.data(), size_t(w), 0, reinterpret_cast<sockaddr*>(&d.remote), sizeof d.remote);
        return finish(d, cred, 0);
      }
    }
    if (!d.conn) continue;
    if (fds[1].revents & POLLIN) {
      // Bounded so a busy TUN device cannot keep the loop from reading UDP. The descriptor blocks,
      // so the poll with no wait checks for another packet before the next read.
      for (int i = 0; i < 64 && d.toHost.size() < 1024; ++i) {
        ssize_t n = ::read(d.tun, buf.data(), buf.size());
        if (n <= 0) break;
        d.toHost.emplace_back(buf.begin(), buf.begin() + n);
        pollfd q{d.tun, POLLIN, 0};
        if (::poll(&q, 1, 0) <= 0) break;
      }
    }
    // Covers loss recovery as well as the idle time-out; a non-zero result ends the connection.
    if (ngtcp2_conn_get_expiry(d.conn) <= now() && ngtcp2_conn_handle_expiry(d.conn, now()) != 0) {
      say("closed timeout");
      return finish(d, cred, 0);
    }
    const uint64_t ts = now();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // Stops only between packets: one built after WRITE_MORE must be finished first.
    for (int sent = 0; sent < 256;) {
      ngtcp2_pkt_info pi;
      ngtcp2_ssize w;
      // The reply goes first, then queued packets, then whatever ngtcp2 has of its own, such as
      // handshake data and acknowledgements. With the MORE flags it may keep a packet open to add
      // further frames.
      if (d.replyStream >= 0 && d.replySent < d.reply.size()) {
        ngtcp2_vec v{reinterpret_cast<uint8_t*>(d.reply.data()) + d.replySent, d.reply.size() - d.replySent};
        ngtcp2_ssize taken = -1;
        w = ngtcp2_conn_writev_stream(d.conn, &ps.path, &pi, out.data(), out.size(), &taken,
                                      NGTCP2_WRITE_STREAM_FLAG_MORE, d.replyStream, &v, 1, ts);
        if (taken > 0) d.replySent += size_t(taken);
      } else if (!d.toHost.empty() && ngtcp2_conn_get_handshake_completed(d.conn)) {
        ngtcp2_vec v{d.toHost.front().data(), d.toHost.front().size()};
        int accepted = 0;
        w = ngtcp2_conn_writev_datagram(d.conn, &ps.path, &pi, out.data(), out.size(), &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
        // A packet too large for the peer is dropped, as it would otherwise stay at the head and
        // block those behind it. One that merely found no room is kept for a later call.
        if (accepted || w == NGTCP2_ERR_INVALID_ARGUMENT) d.toHost.pop_front();
        if (w == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      } else {
        // Also finishes a packet that earlier calls left open.
        w = ngtcp2_conn_write_pkt(d.conn, &ps.path, &pi, out.data(), out.size(), ts);
      }
      // This code is negative too, so it must be tested before w < 0.
      if (w == NGTCP2_ERR_WRITE_MORE) continue;
      if (w < 0) {
        say(std::string("closed write error=") + ngtcp2_strerror(int(w)));
        return finish(d, cred, 0);
      }
      // Nothing to send, or no congestion window left; back to poll.
      if (w == 0) break;
      ::sendto(d.udp, out.data(), size_t(w), 0, reinterpret_cast<sockaddr*>(&d.remote), sizeof d.remote);
      ++sent;
    }
  }
}
