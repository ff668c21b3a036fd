// The dynamic value: what the keyed archiver takes and the unarchiver gives back, and what DTX
// payloads and method arguments carry.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/base/integers.h"
#include "platform/base/ordered_dict.h"
#include "platform/plist/value.h"

namespace ios::nskeyedarchiver {

using ql::Bytes;
using Uid = ql::plist::Uid;

class Value;
using List = std::vector<Value>;

// Text keys to values in insertion order (platform/base/ordered_dict.h), so archives are
// deterministic; a repeated key keeps its first place and takes the last value.
using Dict = ql::OrderedDict<Value>;

// The text forms of the archived classes, defined (and instantiated for every class) in classes.cpp:
// the %v / %+v text of the renderer of platform/base/format.h, and JSON of the exported fields.
template <typename T>
void RenderObject(std::string& out, const T& v, bool plus);
template <typename T>
std::string JsonObject(const T& v);

// An object of one of the archived classes, held by a Value. Every class is a plain record with
// `static constexpr std::string_view kClassName` that compares with ==.
class ObjectBase {
 public:
  virtual ~ObjectBase() = default;
  virtual std::string_view ClassName() const = 0;
  virtual const std::type_info& Type() const = 0;
  virtual const void* Get() const = 0;
  virtual bool Equals(const ObjectBase& other) const = 0;
  virtual void Render(std::string& out, bool plus) const = 0;
  virtual std::string Json() const = 0;
};

template <typename T>
concept ArchivedClass = requires {
  { T::kClassName } -> std::convertible_to<std::string_view>;
};

template <typename T>
class ObjectOf final : public ObjectBase {
 public:
  explicit ObjectOf(T v) : v_(std::move(v)) {}
  std::string_view ClassName() const override { return T::kClassName; }
  const std::type_info& Type() const override { return typeid(T); }
  const void* Get() const override { return &v_; }
  bool Equals(const ObjectBase& o) const override {
    return o.Type() == typeid(T) && *static_cast<const T*>(o.Get()) == v_;
  }
  void Render(std::string& out, bool plus) const override { RenderObject(out, v_, plus); }
  std::string Json() const override { return JsonObject(v_); }

 private:
  T v_;
};

// Absent is the null value (nothing to archive); Int32 to Bytes are the primitives.
enum class Kind { Absent, Int32, Int64, Uint64, Float64, Bool, String, Bytes, List, Dict, Uid, Object };

// Integers are made by the rule of platform/base/integers.h: Value(5) is a signed 64-bit integer,
// the 32-bit kind is made only by Value::Int32.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <ql::SignedInteger I>
  Value(I v) : v_(int64_t(v)) {}
  template <ql::UnsignedInteger U>
  Value(U v) : v_(uint64_t(v)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(List l) : v_(std::move(l)) {}
  // A list of texts is a list whose members are texts.
  Value(const std::vector<std::string>& texts);
  Value(Dict d) : v_(std::move(d)) {}
  Value(Uid u) : v_(u) {}
  template <ArchivedClass T>
  Value(T obj) : v_(std::shared_ptr<const ObjectBase>(std::make_shared<ObjectOf<T>>(std::move(obj)))) {}

  // The 32-bit signed kind.
  static Value Int32(int32_t v) {
    Value out;
    out.v_ = v;
    return out;
  }

  Kind kind() const { return Kind(v_.index()); }
  bool Is(Kind k) const { return kind() == k; }
  bool IsAbsent() const { return kind() == Kind::Absent; }
  // One of the seven primitive kinds.
  bool IsPrimitive() const;

  const int32_t* AsInt32() const { return std::get_if<int32_t>(&v_); }
  const int64_t* AsInt64() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint64() const { return std::get_if<uint64_t>(&v_); }
  const double* AsFloat64() const { return std::get_if<double>(&v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Bytes* AsBytes() const { return std::get_if<Bytes>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Dict* AsDict() const { return std::get_if<Dict>(&v_); }
  const Uid* AsUid() const { return std::get_if<Uid>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  Dict* AsDict() { return std::get_if<Dict>(&v_); }

  // The held object, or nullptr when the value is no object.
  const ObjectBase* AsObject() const;
  // The held object as its record, or nullptr when the value holds something else.
  template <typename T>
  const T* As() const {
    const ObjectBase* o = AsObject();
    return o != nullptr && o->Type() == typeid(T) ? static_cast<const T*>(o->Get()) : nullptr;
  }
  // The class name of a held object, empty for every other kind.
  std::string_view ClassName() const;

  bool operator==(const Value& other) const;

  using Variant = std::variant<std::monostate, int32_t, int64_t, uint64_t, double, bool, std::string, Bytes,
                               List, Dict, Uid, std::shared_ptr<const ObjectBase>>;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Text forms for ql::V / ql::PlusV (platform/base/format.h): texts as they are, lists "[a b]",
// dictionaries "map[k:v k2:v2]" (keys sorted), bytes "[1 2 3]", UIDs their number, absent "<nil>",
// objects as their records (or their own String form).
// (A template, so that records, which convert to Value, never render through it.)
void RenderValue(std::string& out, const Value& v, bool plus);
template <std::same_as<Value> V>
void QlRender(std::string& out, const V& v, bool plus) {
  RenderValue(out, v, plus);
}
void QlRender(std::string& out, const Dict& d, bool plus);
// ql::V(v).
std::string ToText(const Value& v);
// The name of a value's kind: "int32", "int64", "uint64", "float64", "bool", "string", "[]uint8",
// "[]interface {}", "map[string]interface {}", "plist.UID", "<nil>", "nskeyedarchiver.<class>".
std::string TypeName(const Value& v);
// JSON text of a value (bytes in base64, objects as their exported fields, absent and non-finite
// reals as null).
std::string ToJson(const Value& v);

}  // namespace ios::nskeyedarchiver
