#pragma once

// The JavaScript engine as the script host and the bridges use it. One adapter implements this
// header (js_engine_jsc.cc, on JavaScriptCore's C API); nothing else includes the engine's headers.
//
// Threads: a context may be entered from any thread. Entries into one context are serialised by the
// adapter's own recursive lock, held across each whole outermost entry (natives and exception
// handlers re-enter it on their thread); pending promise reactions run when the outermost entry
// ends, on that entry's thread, inside the lock, before the entry returns. Releasing a value enters
// the engine too. JsValue and JsContext may be copied, kept and released on any thread, but not
// while the caller holds a lock that an entry (a native, a handler) may wait for; and a native
// must not wait for another thread's entry into its context, which waits for the native's to end.
//
// Lifetime: a context lives while a JsContext or a JsValue of it exists anywhere. A native function
// must therefore not hold its own context, or a value of it, in its captures: the context would
// keep itself alive for good. A native takes what it needs from its arguments (JsValue::context());
// work that outlives the call (a pending reply) holds the values it will use, and they keep the
// context alive until that work has run.
//
// Failures: no operation throws. Every exception that the engine raises during an entry
// (evaluation, calls, property reads, conversions to text) is handed to the context's exception
// handler on the calling thread before the entry returns; the entry itself then answers with no
// value, undefined or no text, as each operation says.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessary {

class JsValue;
class JsContext;
class JsContextCore;  // the adapter's state of one context; defined in the adapter
class JsValueCore;    // the adapter's protected handle on one engine value

using JsArguments = std::vector<JsValue>;

// A host function that script code can call. It receives the call's arguments in order; the
// script sees undefined as its result. It runs on the thread that entered the engine and must not
// throw; it is destroyed when the context is torn down.
using NativeFunction = std::function<void(const JsArguments& arguments)>;

struct JsNull {};

// Values of a text-keyed dictionary turned into a script object.
using HostDictionary = std::map<std::string, std::variant<std::string, std::int64_t>>;

// A host value that becomes a script value when it is passed into the engine: text to a string,
// a 64-bit integer to a number, a dictionary to an object with one property per key, JsNull to
// null, a native function to a function, a JsValue to itself.
using HostValue = std::variant<JsNull, std::string, std::int64_t, HostDictionary, NativeFunction, JsValue>;

// A value of the engine, kept alive for as long as any copy exists. A JsValue also keeps its
// context alive.
class JsValue {
 public:
  explicit JsValue(std::shared_ptr<const JsValueCore> core);

  // The context that this value belongs to.
  JsContext context() const;

  bool isUndefined() const;
  bool isNull() const;
  bool isBoolean() const;
  bool isNumber() const;
  bool isString() const;
  bool isObject() const;

  // The value of a boolean; false for any other kind of value.
  bool booleanValue() const;
  // The value of a number; NaN for any other kind of value.
  double numberValue() const;

  // The standard ECMAScript conversion to text (an object through its own toString).
  // No text when the conversion throws; the exception goes to the exception handler.
  std::optional<std::string> toString() const;

  // The object's enumerable properties (those that for-in visits), in the engine's order. None
  // when this is not an object. Keys of this engine are always text. A getter that throws gives
  // undefined for its key.
  std::optional<std::vector<std::pair<std::string, JsValue>>> toDictionary() const;

  // Reads a property by name; undefined when this is not an object or the read threw.
  JsValue property(std::string_view name) const;

  // Sets a property by name, the host value converted in this value's context; does nothing when
  // this is not an object. A setter that throws reports to the exception handler.
  void setProperty(std::string_view name, const HostValue& value) const;

  // Calls this value as a function with the global object as `this`. No value when the call
  // threw, or when this value is not callable (then the engine's own TypeError is reported).
  // Host values are converted in this value's context.
  std::optional<JsValue> call(const std::vector<HostValue>& arguments) const;

  // Calls the method `name` of this value, with the value as `this`. No value when this is
  // undefined or null, or the read or the call threw, or the property is not callable (each
  // reported as the engine's TypeError).
  std::optional<JsValue> invokeMethod(std::string_view name, const std::vector<HostValue>& arguments) const;

  const std::shared_ptr<const JsValueCore>& core() const { return core_; }

 private:
  std::shared_ptr<const JsValueCore> core_;
};

// One engine context in a virtual machine of its own.
class JsContext {
 public:
  // Receives every exception raised during an entry into this context, on the entry's thread,
  // before that entry returns. The value is none when the engine handed over no exception value.
  // An exception raised while a handler runs on that thread (its own conversion of the exception
  // to text, say) is not reported again.
  using ExceptionHandler = std::function<void(const std::optional<JsValue>& exception)>;

  // A new, empty context; none when the engine cannot make one.
  static std::optional<JsContext> create();

  explicit JsContext(std::shared_ptr<JsContextCore> core);

  // Replaces the handler. With a handler installed the engine keeps no exception of its own.
  // Without one, exceptions are dropped.
  void setExceptionHandler(ExceptionHandler handler);

  // Defines a global of the context by name.
  void setGlobal(std::string_view name, const HostValue& value);

  // Reads a property of the global object; undefined when it is absent.
  JsValue global(std::string_view name) const;

  // Evaluates text as a script in the global scope, without a source name. No value when an
  // exception ended the evaluation. Text is taken whole: a U+0000 inside it does not cut it.
  std::optional<JsValue> evaluate(std::string_view script);

  // Turns a host value into a script value of this context. A JsValue must belong to this
  // context.
  JsValue makeValue(const HostValue& value);

  // The script string of the text, as makeValue would make it, taking the text over so that no
  // copy of it is kept: a large text that is plain base64 (a screenshot's, after a data URL's head
  // or not) is decoded where it lies and the engine encodes the string from those bytes, in its
  // compact one-byte form, instead of widening the text to two bytes a character first. The text
  // is gone when this returns.
  JsValue makeString(std::string&& text);

  const std::shared_ptr<JsContextCore>& core() const { return core_; }

 private:
  std::shared_ptr<JsContextCore> core_;
};

}  // namespace tessary
