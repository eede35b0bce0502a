/*
 * Parses request text into an ordered JSON value without recursing per level. The parser's events
 * reach a builder that keeps a stack of the open containers; each value is put into the top one,
 * and a container is then pushed itself. An event that returns false ends the parse, and the
 * builder's error fields tell the entry function which exception to throw.
 */
#include "messaging/RequestJson.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvio {

namespace {

using TJson = nlohmann::ordered_json;
using TObject = TJson::object_t;
// The vector an ordered object is: appending to it skips the linear search
// of its own insertion.
using TMembers = TObject::Container;

// Builds the value from nlohmann's SAX events. Pointers into the value stay
// valid: a container only grows after the child last opened in it has
// closed.
class TBuilder {
 public:
  TBuilder(TJson& Target, const TJsonLimits& L) : Root(Target), Limits(L) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool V) { return Put(V) != nullptr; }
  bool number_integer(TJson::number_integer_t V) { return Put(V) != nullptr; }
  bool number_unsigned(TJson::number_unsigned_t V) { return Put(V) != nullptr; }
  bool number_float(TJson::number_float_t V, const TJson::string_t&) { return Put(V) != nullptr; }
  bool string(TJson::string_t& V) { return Put(std::move(V)) != nullptr; }
  bool binary(TJson::binary_t& V) { return Put(TJson::binary(std::move(V))) != nullptr; }

  bool start_object(std::size_t) { return Open(TJson::object(), true); }
  bool start_array(std::size_t) { return Open(TJson::array(), false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(TJson::string_t& K) {
    // Held in the frame until the value's event arrives, which may be a whole container.
    Stack.back().Key = std::move(K);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& E) {
    Error = E.what();
    // Kept as a copy of its own type, since E does not outlive the parse. Other errors, such as
    // the out_of_range for 1e999, leave only their text and end as a runtime_error.
    if (const auto* Syntax = dynamic_cast<const TJson::parse_error*>(&E))
      SyntaxError.emplace(*Syntax);
    return false;
  }

  std::string Error;
  std::optional<TJson::parse_error> SyntaxError;
  bool Refused = false;

 private:
  struct TFrame {
    TJson* Value;
    bool Object;
    std::string Key;
    // Objects: the place of each key in the member list.
    std::unordered_map<std::string, size_t> Places;
  };

  bool Refuse(std::string Why) {
    Error = std::move(Why);
    Refused = true;
    return false;
  }

  bool Open(TJson Empty, bool Object) {
    // Tested before anything is stored: with MaxDepth 256, the 257th open container is refused.
    if (Stack.size() >= Limits.MaxDepth)
      return Refuse("Refused JSON nested deeper than " + std::to_string(Limits.MaxDepth) +
                    " levels");
    TJson* Slot = Put(std::move(Empty));
    if (Slot == nullptr) return false;
    Stack.push_back(TFrame{Slot, Object, {}, {}});
    return true;
  }

  bool Close() {
    Stack.pop_back();
    return true;
  }

  // Where the next value goes, with the value put there; null when refused.
  TJson* Put(TJson Value) {
    if (Stack.empty()) {
      Root = std::move(Value);
      return &Root;
    }
    TFrame& Top = Stack.back();
    if (!Top.Object) {
      auto& Elements = Top.Value->get_ref<TJson::array_t&>();
      // Tested before appending, so exactly MaxElements elements still pass.
      if (Elements.size() >= Limits.MaxElements) {
        Refuse("Refused a JSON array of more than " + std::to_string(Limits.MaxElements) +
               " elements");
        return nullptr;
      }
      Elements.push_back(std::move(Value));
      return &Elements.back();
    }
    auto& Members = static_cast<TMembers&>(Top.Value->get_ref<TObject&>());
    const auto Found = Top.Places.find(Top.Key);
    // Comes before the member limit, so a repeated key passes even in a full object.
    // {"a":1,"b":2,"a":3} ends as a:3, b:2.
    if (Found != Top.Places.end()) {
      TJson& Slot = Members[Found->second].second;
      Slot = std::move(Value);
      return &Slot;
    }
    if (Members.size() >= Limits.MaxMembers) {
      Refuse("Refused a JSON object of more than " + std::to_string(Limits.MaxMembers) +
             " members");
      return nullptr;
    }
    // The size before appending is the new member's index. Key is copied here because the next
    // line moves it away.
    Top.Places.emplace(Top.Key, Members.size());
    Members.emplace_back(std::move(Top.Key), std::move(Value));
    return &Members.back().second;
  }

  TJson& Root;
  const TJsonLimits& Limits;
  std::vector<TFrame> Stack;
};

}  // namespace

nlohmann::ordered_json ParseRequestJson(std::string_view Text, const TJsonLimits& Limits) {
  TJson Result;
  TBuilder Builder(Result, Limits);
  if (!TJson::sax_parse(Text, &Builder)) {
    // Refusals come first: they also make sax_parse return false, but must reach the caller as
    // EJsonRefused.
    if (Builder.Refused) throw EJsonRefused(Builder.Error);
    if (Builder.SyntaxError) throw *Builder.SyntaxError;
    throw std::runtime_error(Builder.Error.empty() ? "Invalid JSON" : Builder.Error);
  }
  return Result;
}

}  // namespace zelvio
