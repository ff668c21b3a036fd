/*
 * Gives a tunnel record its close-once behaviour and its JSON form in both directions. Copies of a
 * record share one Closer, so the copy that closes first settles the result for the others.
 * Encoding builds an ordered object and dumps it; decoding parses the text, then passes each known
 * key to a helper that checks the JSON kind before it writes the field.
 */
#include "ios/tunnel/tunnel.h"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ios/error_text.h"
#include "platform/base/text.h"

namespace ios::tunnel {

struct Tunnel::Closer {
  std::function<ql::Status()> fn;
  std::once_flag once;
  ql::Status result;
};

// Swaps the Closer of this record only: copies made earlier keep the previous one, so set it
// before copying.
void Tunnel::SetCloser(std::function<ql::Status()> closer) {
  if (!closer) {
    closer_.reset();
    return;
  }
  closer_ = std::make_shared<Closer>();
  closer_->fn = std::move(closer);
}

ql::Status Tunnel::Close() const {
  if (!closer_) return {};
  Closer& c = *closer_;
  // The operation must not call Close on the same tunnel, as call_once would wait for itself. If
  // it throws, the flag stays unset and the next Close runs it again.
  std::call_once(c.once, [&c] {
    c.result = c.fn();
    c.fn = nullptr;  // drops what the operation captured, once it has run
  });
  return c.result;
}

namespace {

using ordered = nlohmann::ordered_json;

ordered ToJson(const Tunnel& t) {
  ordered j = ordered::object();
  j["address"] = t.Address;
  j["rsdPort"] = t.RsdPort;
  j["udid"] = t.Udid;
  j["userspaceTun"] = t.UserspaceTUN;
  j["userspaceTunPort"] = t.UserspaceTUNPort;
  return j;
}

// Text that is not UTF-8 (a device's serial number could be anything) is replaced, never a failure.
std::string Dump(const ordered& j) { return j.dump(-1, ' ', false, ordered::error_handler_t::replace); }

ql::Status TakeString(const nlohmann::json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return ql::Fail(ql::Errorf("json: cannot decode {} into the text field {}", v.type_name(), key));
  out = v.get<std::string>();
  return {};
}

ql::Status TakeInt(const nlohmann::json& v, std::string_view key, int64_t& out) {
  // is_number_integer also holds for unsigned values, hence the second test. The parser stores
  // 8080 as unsigned and -1 as signed, so only negatives from parsed text come here; 1.0 and 2^63
  // fall through to the number error.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = int64_t(v.get<uint64_t>());
    return {};
  }
  if (v.is_number())
    return ql::Fail(ql::Errorf("json: cannot decode number {} into the integer field {}",
                               CutForError(v.dump()), key));
  return ql::Fail(ql::Errorf("json: cannot decode {} into the integer field {}", v.type_name(), key));
}

ql::Status TakeBool(const nlohmann::json& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) return ql::Fail(ql::Errorf("json: cannot decode {} into the boolean field {}", v.type_name(), key));
  out = v.get<bool>();
  return {};
}

}  // namespace

std::string EncodeTunnelJSON(const Tunnel& t) { return Dump(ToJson(t)); }

std::string EncodeTunnelsJSON(const std::vector<Tunnel>& tunnels) {
  // Starts as an array because a default value is null and would dump as "null" when there are no
  // tunnels.
  ordered a = ordered::array();
  for (const Tunnel& t : tunnels) a.push_back(ToJson(t));
  return Dump(a);
}

ql::Result<Tunnel> DecodeTunnelJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return ql::Fail(ql::Error(CutForError(e.what())));
  }
  if (!j.is_object()) return ql::Fail(ql::Errorf("json: cannot decode {} into a tunnel record", j.type_name()));
  Tunnel t;
  // Keys come in byte order, not text order: given both "UDID" and "udid", the lowercase one is
  // taken last and wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (v.is_null()) continue;
    if (ql::EqualFold(key, "address")) TRY(TakeString(v, "address", t.Address));
    else if (ql::EqualFold(key, "rsdPort")) TRY(TakeInt(v, "rsdPort", t.RsdPort));
    else if (ql::EqualFold(key, "udid")) TRY(TakeString(v, "udid", t.Udid));
    else if (ql::EqualFold(key, "userspaceTun")) TRY(TakeBool(v, "userspaceTun", t.UserspaceTUN));
    else if (ql::EqualFold(key, "userspaceTunPort")) TRY(TakeInt(v, "userspaceTunPort", t.UserspaceTUNPort));
  }
  return t;
}

}  // namespace ios::tunnel
