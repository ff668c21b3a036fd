/*
 * Runs the pairing conversation over one control channel and then asks for a tunnel listener over
 * the encrypted stream. ManualPair first tries verifyPair; if that fails it goes through
 * setupManualPairing, setupSessionKey and exchangeDeviceInfo, in that order, since each consumes
 * the device's next message. Both routes end in setupCiphers, which fills the cipher member that
 * createUnlockKey and createTunnelListener depend on. Messages before that point are TLV buffers
 * wrapped by event, with the sensitive parts sealed under keys derived by HKDF. Finding the
 * service's port is a separate step on its own connection.
 */
#include "ios/tunnel/pairing_service.h"

#include <array>
#include <cmath>

#include "ios/error_text.h"
#include "ios/opack/opack.h"
#include "ios/tunnel/pairing_crypto.h"
#include "ios/tunnel/pairing_srp.h"
#include "ios/tunnel/pairing_tlv.h"
#include "platform/base/log.h"
#include "platform/base/text.h"

namespace ios::tunnel {

namespace {

constexpr std::string_view kVerifyKind = "verifyManualPairing";
constexpr std::string_view kSetupKind = "setupManualPairing";
// The label the host gives itself in setup 5.
constexpr std::string_view kSendingHost = "quayline-host";

// Four zero bytes, then the 8-byte message label.
std::array<uint8_t, 12> labelNonce(std::string_view label) {
  // "PV-Msg03" puts 'P' at index 4 and '3' at index 11. A longer label would be cut at 8
  // characters and a shorter one leaves zeros behind it.
  std::array<uint8_t, 12> n{};
  for (size_t i = 0; i < 8 && i < label.size(); ++i) n[4 + i] = static_cast<uint8_t>(label[i]);
  return n;
}

// The size is not checked: k must hold at least 32 bytes, which hkdfSHA512's default length
// provides. The span points into k, so k has to outlive it.
std::span<const uint8_t, 32> key32(const ql::Bytes& k) { return std::span<const uint8_t, 32>(k.data(), 32); }

ql::Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
  ql::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Wipes the secrets it watches on every way out.
struct wipeOnExit {
  // Holds pointers, so a guard must be declared after the buffers it watches; it is then destroyed
  // before them. Buffers may be filled after the guard is set up, and an unused slot stays null
  // and is skipped.
  std::array<ql::Bytes*, 2> secrets{};
  ~wipeOnExit() {
    for (ql::Bytes* s : secrets)
      if (s) wipe(*s);
  }
};

// Wraps a TLV buffer for the channel. startNewSession is true just for the opening message of a
// verify or setup exchange, and kind tells the two exchanges apart.
pairingData event(std::string_view kind, const tlvBuffer& tlv, bool startNewSession, std::string_view host = {}) {
  pairingData e;
  e.data = tlv.bytes();
  e.kind = std::string(kind);
  e.startNewSession = startNewSession;
  e.sendingHost = std::string(host);
  return e;
}

// The fixed host description of setup 5.
ql::Result<ql::Bytes> deviceInfo(const selfIdentity& id) {
  const ql::Bytes altIRK = {0x5e, 0x8a, 0x0d, 0x31, 0xc4, 0x77, 0x29, 0xb6,
                            0x13, 0xf0, 0x62, 0x9e, 0x48, 0xd5, 0xa1, 0x0c};
  const ql::Bytes mac = {0x02, 0x51, 0x4c, 0x00, 0x00, 0x01};
  // Only accountID comes from the identity; the other entries are the same for every host.
  opack::Dict d = {
      {"accountID", id.Identifier},
      {"altIRK", altIRK},
      {"btAddr", std::string("FF:DD:99:66:BB:AA")},
      {"mac", mac},
      {"model", std::string("tetherkit")},
      {"name", std::string("host-name")},
      {"remotepairing_serial_number", std::string("remote-serial")},
  };
  return opack::Encode(d);
}

}  // namespace

// view_ refers to xpc_ and controlChannel to view_, so the members must stay declared in this
// order in the class.
tunnelService::tunnelService(xpc::Connection conn, PairRecordManager pm)
    : xpc_(std::move(conn)), view_(xpc_), controlChannel(view_), pairRecords(std::move(pm)) {}

// A destructor cannot report the status, so it is dropped. Callers that care about it call Close
// themselves first.
tunnelService::~tunnelService() { (void)Close(); }

ql::Status tunnelService::Close() { return xpc_.Close(); }

ql::Status tunnelService::ManualPair(const ql::Context& ctx) {
  xpc::Dict handshake{{"handshake", xpc::Dict{{"_0", xpc::Dict{{"hostOptions", xpc::Dict{{"attemptPairVerify", true}}},
                                                               {"wireProtocolVersion", int64_t(19)}}}}}};
  TRY_PREFIXF(controlChannel.writeRequest(ctx, std::move(handshake)),
              "ManualPair: failed to send 'attemptPairVerify' request: ");
  TRY_PREFIXF(controlChannel.read(ctx), "ManualPair: failed to read 'attemptPairVerify' response: ");

  auto verified = verifyPair(ctx);
  // Verification has already set up the ciphers, so the session is ready and no unlock key is
  // requested on this route.
  if (verified) return {};
  // The error is only logged: whatever made verification fail, the next step is a full setup on
  // the same channel.
  ql::log::Info("pair verify failed", {{"error", verified.error()}});

  TRY_PREFIXF(setupManualPairing(ctx), "ManualPair: failed to initiate manual pairing: ");
  ql::Bytes k = TRY_PREFIXF(setupSessionKey(ctx), "ManualPair: failed to setup SRP session key: ");
  // k feeds both exchangeDeviceInfo and setupCiphers, so it is wiped only when this method
  // returns, whether by success or by failure.
  wipeOnExit guard{{&k}};
  TRY_PREFIXF(exchangeDeviceInfo(ctx, k), "ManualPair: failed to exchange device info: ");
  TRY_PREFIXF(setupCiphers(k), "ManualPair: failed to setup session ciphers: ");
  TRY_PREFIXF(createUnlockKey(ctx), "ManualPair: failed to create unlock key: ");
  return {};
}

ql::Status tunnelService::verifyPair(const ql::Context& ctx) {
  const selfIdentity& id = pairRecords.selfId;
  // A new key pair for each attempt gives each one its own shared secret, and with it new
  // encryption keys.
  x25519Key eph = TRY(x25519Key::Generate());
  tlvBuffer v1;
  v1.writeByte(typeState, pairStateStartRequest);
  v1.writeData(typePublicKey, eph.Public());
  TRY(controlChannel.writeEvent(ctx, event(kVerifyKind, v1, true)));

  pairingData v2;
  TRY(controlChannel.readEvent(ctx, v2));
  tlvReader r2(v2.data);
  // An absent item is not a read error here, so its presence is tested separately. The length is
  // left to SharedSecret, which refuses anything but 32 bytes.
  ql::Bytes deviceKey = TRY(r2.readCoalesced(typePublicKey));
  if (!r2.contains(typePublicKey)) {
    (void)controlChannel.writeEvent(ctx, pairVerifyFailed{});
    return ql::Fail("verifyPair: did not get public key from device. Can not verify pairing");
  }
  ql::Bytes shared = TRY(eph.SharedSecret(deviceKey));
  ql::Bytes key;
  wipeOnExit guard{{&shared, &key}};
  key = TRY(hkdfSHA512(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info"));

  // Signs the host's ephemeral key, the identifier and the device's ephemeral key, in this order.
  // Covering both ephemeral keys ties the signature to this exchange, so it is no use in another
  // one.
  ql::Bytes sig = TRY(ed25519Sign(id.PrivateKey, concat({eph.Public(), ql::TextBytes(id.Identifier), deviceKey})));
  tlvBuffer sub;
  sub.writeData(typeSignature, sig);
  sub.writeData(typeIdentifier, ql::TextBytes(id.Identifier));
  // A fixed nonce is acceptable because key comes from this attempt's shared secret and seals just
  // this one message.
  ql::Bytes sealed = TRY(chachaCipher(key32(key)).Seal(labelNonce("PV-Msg03"), sub.bytes()));
  tlvBuffer v3;
  v3.writeByte(typeState, pairStateVerifyRequest);
  v3.writeData(typeEncryptedData, sealed);
  TRY(controlChannel.writeEvent(ctx, event(kVerifyKind, v3, false)));

  pairingData v4;
  TRY(controlChannel.readEvent(ctx, v4));
  // The device reports refusal as an error item, so an empty result means that it accepted. The
  // first byte is the error code.
  ql::Bytes errs = TRY(tlvReader(v4.data).readCoalesced(typeError));
  if (!errs.empty()) {
    ql::log::Debug("send pair verify failed event");
    TRY(controlChannel.writeEvent(ctx, pairVerifyFailed{}));
    return ql::Fail(tlvError{errs[0]}.AsError());
  }
  // The stream keys come from the shared secret itself, not from key, which was only for the
  // message above.
  return setupCiphers(shared);
}

ql::Status tunnelService::setupManualPairing(const ql::Context& ctx) {
  tlvBuffer s1;
  s1.writeByte(typeMethod, 0);
  s1.writeByte(typeState, pairStateStartRequest);
  TRY(controlChannel.writeEvent(ctx, event(kSetupKind, s1, true)));
  // The content is dropped, but the message has to be taken off the channel: the salt and public
  // key come in the next one, which readDeviceKey reads.
  TRY(controlChannel.read(ctx));
  return {};
}

ql::Result<std::pair<ql::Bytes, ql::Bytes>> tunnelService::readDeviceKey(const ql::Context& ctx) {
  pairingData s2;
  TRY(controlChannel.readEvent(ctx, s2));
  tlvReader r(s2.data);
  ql::Bytes b = TRY(r.readCoalesced(typePublicKey));
  ql::Bytes salt = TRY(r.readCoalesced(typeSalt));
  return std::pair{std::move(b), std::move(salt)};
}

ql::Result<ql::Bytes> tunnelService::setupSessionKey(const ql::Context& ctx) {
  auto [b, salt] = TRY_PREFIXF(readDeviceKey(ctx), "setupSessionKey: failed to read device public key and salt value: ");
  srpInfo srp = TRY_PREFIXF(newSrpInfo(salt, b), "setupSessionKey: failed to setup SRP: ");
  wipeOnExit guard{{&srp.SessionKey}};
  tlvBuffer s3;
  s3.writeByte(typeState, pairStateVerifyRequest);
  s3.writeData(typePublicKey, srp.ClientPublic);
  s3.writeData(typeProof, srp.ClientProof);
  TRY_PREFIXF(controlChannel.writeEvent(ctx, event(kSetupKind, s3, false)), "setupSessionKey: failed to send SRP proof: ");
  pairingData s4;
  TRY_PREFIXF(controlChannel.readEvent(ctx, s4), "setupSessionKey: failed to read device SRP proof: ");
  ql::Bytes proof = TRY_PREFIXF(tlvReader(s4.data).readCoalesced(typeProof), "setupSessionKey: failed to parse device proof: ");
  // A device that did not reach the same session key cannot produce this proof. Stopping here
  // keeps the host's identity and device info from being sent to it.
  if (!srp.verifyServerProof(proof)) return ql::Fail("setupSessionKey: could not verify server proof");
  return srp.SessionKey;  // a copy: the guard wipes the record's
}

ql::Status tunnelService::exchangeDeviceInfo(const ql::Context& ctx, std::span<const uint8_t> sessionKey) {
  const selfIdentity& id = pairRecords.selfId;
  ql::Bytes prefix, key;
  wipeOnExit guard{{&prefix, &key}};
  // Signing and encryption each get their own value from the session key, through different salt
  // and info texts. The prefix opens the signed data and so binds the signature to this session.
  prefix = TRY(hkdfSHA512(sessionKey, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info"));
  ql::Bytes sig = TRY(ed25519Sign(id.PrivateKey, concat({prefix, ql::TextBytes(id.Identifier), id.PublicKey})));
  ql::Bytes info = TRY(deviceInfo(id));
  tlvBuffer sub;
  sub.writeData(typeSignature, sig);
  sub.writeData(typePublicKey, id.PublicKey);
  sub.writeData(typeIdentifier, ql::TextBytes(id.Identifier));
  sub.writeData(typeInfo, info);
  key = TRY(hkdfSHA512(sessionKey, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info"));
  // One cipher serves both directions. The labels PS-Msg05 and PS-Msg06 give different nonces, so
  // none repeats under this key.
  chachaCipher c(key32(key));
  ql::Bytes sealed = TRY(c.Seal(labelNonce("PS-Msg05"), sub.bytes()));
  tlvBuffer s5;
  s5.writeByte(typeState, pairStateExchangeRequest);
  s5.writeData(typeEncryptedData, sealed);
  TRY(controlChannel.writeEvent(ctx, event(kSetupKind, s5, false, kSendingHost)));

  pairingData s6;
  TRY(controlChannel.readEvent(ctx, s6));
  ql::Bytes enc = TRY(tlvReader(s6.data).readCoalesced(typeEncryptedData));
  // Opening the reply shows that the device holds the same key. A reply with fewer than 16
  // encrypted bytes fails here as well.
  ql::Bytes opened = TRY(c.Open(labelNonce("PS-Msg06"), enc));
  wipe(opened);  // the device's signed record is not checked further
  return {};
}

// Takes the X25519 secret after verification or the SRP session key after setup. The client key
// seals what the host writes and the server key opens what it reads.
ql::Status tunnelService::setupCiphers(std::span<const uint8_t> secret) {
  ql::Bytes client, server;
  wipeOnExit guard{{&client, &server}};
  client = TRY(hkdfSHA512(secret, "", "ClientEncrypt-main"));
  server = TRY(hkdfSHA512(secret, "", "ServerEncrypt-main"));
  cipher.reset();
  // The new stream starts at sequence 0. Its ciphers copy the keys, so the local ones can be wiped
  // on return.
  cipher.emplace(controlChannel, key32(client), key32(server));
  return {};
}

ql::Result<ql::Bytes> tunnelService::createUnlockKey(const ql::Context& ctx) {
  if (!cipher) return ql::Fail("createUnlockKey: no encrypted stream");
  TRY(cipher->write(ctx, xpc::Dict{{"request", xpc::Dict{{"_0", xpc::Dict{{"createRemoteUnlockKey", xpc::Dict{}}}}}}}));
  xpc::Dict reply;
  // The reply must decrypt and parse, but its content is not used and the returned bytes are
  // empty. Reading it keeps requests and replies in step on the shared nonce.
  TRY(cipher->read(ctx, reply));
  return ql::Bytes{};
}

ql::Result<listenerReply> readListenerReply(const xpc::Dict& reply) {
  xpc::Dict m = TRY(getChildMap(reply, {"response", "_1", "createListener"}));
  listenerReply out;
  const xpc::Value* port = m.Find("port");
  if (!port) return ql::Fail("no port found");
  // A number from the JSON reader is always a double, so another numeric type would be refused
  // here.
  const double* p = port->As<double>();
  if (!p) return ql::Fail(ql::Errorf("port is not a number but {}", xpc::TypeName(*port)));
  // JSON numbers arrive as doubles: only a whole number that names a port is one.
  if (!(*p >= 1 && *p <= 65535) || std::floor(*p) != *p)
    return ql::Fail(ql::Errorf("port {} is not a whole number from 1 to 65535", *p));
  // The checks above come first because converting an out-of-range double is undefined. They are
  // written so that NaN fails too, and 49152.5 is refused because its floor is 49152.
  out.Port = static_cast<uint64_t>(*p);
  const xpc::Value* key = m.Find("devicePublicKey");
  if (!key) return ql::Fail("no public key found");
  const std::string* text = key->As<std::string>();
  if (!text) return ql::Fail("public key is not a string");
  // JSON has no byte strings, so the key arrives as base64 text. It is decoded and then parsed, so
  // a caller never gets bytes that are not a public key.
  out.DevicePublicKey = TRY(decodeBase64(*text));
  TRY(parsePKIXPublicKey(out.DevicePublicKey));
  return out;
}

ql::Result<tunnelListener> tunnelService::createTunnelListener(const ql::Context& ctx) {
  ql::log::Info("create tunnel listener");
  if (!cipher) return ql::Fail("createTunnelListener: no encrypted stream; the device is not paired");
  // The key takes a while to make: a context that ended before or meanwhile stops the call here,
  // before anything goes to the device.
  TRY(ctx.Err());
  rsaKeyPair rsa = TRY(newRSAKey(2048));
  TRY(ctx.Err());
  // The public key is a byte string here and becomes base64 in payloadToJSON. The private key
  // stays on the host.
  TRY(cipher->write(ctx, xpc::Dict{{"request", xpc::Dict{{"_0", xpc::Dict{{"createListener",
                                                                            xpc::Dict{{"key", rsa.PublicKey},
                                                                                      {"transportProtocolType", "quic"}}}}}}}}));
  xpc::Dict reply;
  TRY(cipher->read(ctx, reply));
  listenerReply r = TRY(readListenerReply(reply));
  tunnelListener out;
  // Moved and not copied, so no second copy of the private key is left behind. On the failure
  // paths above, rsa's destructor wipes it.
  out.PrivateKey = std::move(rsa.PrivateKey);
  out.DevicePublicKey = std::move(r.DevicePublicKey);
  out.TunnelPort = r.Port;
  return out;
}

ql::Result<int> getUntrustedTunnelServicePort(const ql::Context& ctx, std::string_view address,
                                              const DeviceEntry& device, int rsdPort) {
  RsdService rsd = TRY_PREFIXF(NewWithAddrPortDevice(ctx, address, rsdPort, device),
                               "getUntrustedTunnelServicePort: failed to connect to RSD service: ");
  // Declared after rsd, so the connection is closed on each return below while rsd still exists.
  // The port found is a plain number and needs no open connection.
  struct closeOnExit {
    RsdService& s;
    ~closeOnExit() { (void)s.Close(); }
  } closer{rsd};
  RsdHandshakeResponse hs = TRY_PREFIXF(rsd.Handshake(ctx), "getUntrustedTunnelServicePort: failed to perform RSD handshake: ");
  auto port = hs.GetPort(untrustedTunnelServiceName);
  if (!port || *port == 0)
    return ql::Fail(ql::Errorf("getUntrustedTunnelServicePort: could not find port for '{}'", untrustedTunnelServiceName));
  return *port;
}

}  // namespace ios::tunnel
