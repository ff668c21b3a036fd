/*
 * Turns XPC dictionaries into JSON text, seals the text with ChaCha20-Poly1305 and sends it inside
 * a control channel message, and does the reverse for replies. A write runs through payloadToJSON,
 * Seal and the channel; a read runs through the channel, Open and payloadFromJSON. Both directions
 * share one nonce, which write sets from its counter and read reuses, so a reply has to be read
 * before the next write. The round trip does not keep types: byte strings come back as base64 text
 * and integers as doubles.
 */
#include "ios/tunnel/pairing_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace ios::tunnel {

namespace {

struct evpFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

constexpr size_t kTag = 16;

std::string base64(const ql::Bytes& b) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(n);
  return out;
}

ql::Result<nlohmann::json> toJSON(const xpc::Value& v, int depth) {
  // The root dictionary is depth 0 and each nested container adds one, so the recursion is bounded
  // by kMaxDepth and not by the stack.
  if (depth > xpc::kMaxDepth) return ql::Fail("payload nested too deeply");
  const auto& var = v.variant();
  if (std::holds_alternative<xpc::Null>(var)) return nlohmann::json(nullptr);
  if (auto* b = v.As<bool>()) return nlohmann::json(*b);
  if (auto* i = v.As<int64_t>()) return nlohmann::json(*i);
  if (auto* u = v.As<uint64_t>()) return nlohmann::json(*u);
  if (auto* d = v.As<double>()) return nlohmann::json(*d);
  if (auto* s = v.As<std::string>()) return nlohmann::json(*s);
  if (auto* b = v.As<ql::Bytes>()) return nlohmann::json(base64(*b));
  if (auto* a = v.As<xpc::Array>()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : *a) out.push_back(TRY(toJSON(e, depth + 1)));
    return out;
  }
  if (auto* d = v.As<xpc::Dict>()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : *d) out[k] = TRY(toJSON(e, depth + 1));
    return out;
  }
  return ql::Fail(ql::Errorf("json: unsupported type: {}", xpc::TypeName(v)));
}

ql::Result<xpc::Value> fromJSON(const nlohmann::json& j, int depth) {
  if (depth > xpc::kMaxDepth) return ql::Fail("payload nested too deeply");
  if (j.is_null()) return xpc::Value();
  if (j.is_boolean()) return xpc::Value(j.get<bool>());
  // Integers take this path too, so code that looks into a reply must ask for a double, and whole
  // numbers beyond 2^53 can lose precision.
  if (j.is_number()) return xpc::Value(j.get<double>());
  if (j.is_string()) return xpc::Value(j.get<std::string>());
  if (j.is_array()) {
    xpc::Array a;
    for (const auto& e : j) a.push_back(TRY(fromJSON(e, depth + 1)));
    return xpc::Value(std::move(a));
  }
  xpc::Dict d;
  for (const auto& [k, e] : j.items()) d.Set(k, TRY(fromJSON(e, depth + 1)));
  return xpc::Value(std::move(d));
}

}  // namespace

ql::Result<std::string> payloadToJSON(const xpc::Dict& payload) {
  auto j = TRY(toJSON(xpc::Value(payload), 0));
  return j.dump();
}

ql::Result<xpc::Dict> payloadFromJSON(std::string_view text) {
  // With the last argument false, bad text gives a discarded value instead of an exception.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return ql::Fail("invalid character in the decrypted payload");
  auto v = TRY(fromJSON(j, 0));
  // The root was checked to be an object, so fromJSON has returned a Dict and the pointer is not
  // null.
  return std::move(*v.As<xpc::Dict>());
}

ql::Result<ql::Bytes> decodeBase64(std::string_view text) {
  auto bad = [] { return ql::Fail("illegal base64 data"); };
  if (text.size() % 4 != 0) return bad();
  // At most two closing '=' count as padding. A third one, or one earlier in the text, meets the
  // alphabet check below and fails.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return bad();
  }
  ql::Bytes out(text.size() / 4 * 3);
  if (!text.empty() && EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size())) < 0)
    return bad();
  // EVP_DecodeBlock decodes padding as zero bytes and so yields whole groups of three. "QUI="
  // fills 3 bytes, and cutting pad = 1 leaves the 2 real ones.
  out.resize(out.size() - pad);
  return out;
}

chachaCipher::chachaCipher(std::span<const uint8_t, 32> key) { std::copy(key.begin(), key.end(), key_.begin()); }
chachaCipher::~chachaCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

ql::Result<ql::Bytes> chachaCipher::Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain) const {
  std::unique_ptr<EVP_CIPHER_CTX, evpFree> c(EVP_CIPHER_CTX_new());
  // The ciphertext is as long as the plaintext and the tag follows it: 10 bytes in give 26 out.
  ql::Bytes out(plain.size() + kTag);
  int n = 0, m = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + plain.size()) != 1)
    return ql::Fail("chacha20poly1305: seal failed");
  return out;
}

ql::Result<ql::Bytes> chachaCipher::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed) const {
  if (sealed.size() < kTag) return ql::Fail("chacha20poly1305: message authentication failed");
  size_t len = sealed.size() - kTag;
  std::unique_ptr<EVP_CIPHER_CTX, evpFree> c(EVP_CIPHER_CTX_new());
  // The spare byte keeps out.data() a real pointer when the message is only a tag; OpenSSL would
  // take a null output as a request to add associated data.
  ql::Bytes out(len + 1);
  int n = 0, m = 0;
  ql::Bytes tag(sealed.begin() + len, sealed.end());
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(c.get(), out.data(), &n, sealed.data(), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + n, &m) != 1) {
    // The tag is checked only in the final step, so by then out may hold plaintext that was never
    // authenticated. It must not outlive the failure.
    OPENSSL_cleanse(out.data(), out.size());
    return ql::Fail("chacha20poly1305: message authentication failed");
  }
  out.resize(len);
  return out;
}

ql::Status cipherStream::write(const ql::Context& ctx, const xpc::Dict& payload) {
  // The counter goes little-endian into the first 8 bytes and the last 4 stay zero: sequence 258
  // gives 02 01 00 and so on.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(sequence >> (8 * i));
  auto text = TRY(payloadToJSON(payload));
  auto sealed = TRY(clientCipher.Seal(nonce, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  // Counted up as soon as the nonce has been used, before the send. A failed send therefore still
  // spends the nonce, and no later message is sealed with it again.
  ++sequence;
  xpc::Dict inner, outer;
  inner.Set("_0", std::move(sealed));
  outer.Set("streamEncrypted", std::move(inner));
  return controlChannel.write(ctx, std::move(outer));
}

ql::Status cipherStream::read(const ql::Context& ctx, xpc::Dict& payload) {
  auto m = TRY(controlChannel.read(ctx));
  // The pointers taken from here on lead into m, which has to live until Open is done. A missing
  // key or a wrong type at any level ends in the one failure below.
  const xpc::Value* se = m.Find("streamEncrypted");
  const xpc::Dict* d = se ? se->As<xpc::Dict>() : nullptr;
  const xpc::Value* v = d ? d->Find("_0") : nullptr;
  const ql::Bytes* sealed = v ? v->As<ql::Bytes>() : nullptr;
  if (!sealed) return ql::Fail("not implemented");
  auto plain = TRY(serverCipher.Open(nonce, *sealed));
  payload = TRY(payloadFromJSON(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
  return {};
}

}  // namespace ios::tunnel
