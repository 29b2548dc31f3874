// The engine interface on JavaScriptCore's C API.
//
// Every entry into a context takes the context's own recursive lock (JsContextCore::entryLock) and
// holds it until the entry has returned. The virtual machine's own lock does not make concurrent
// entries safe: with fifty threads calling one script function at once, about one run in fifteen
// aborted inside the engine (JSLock::unlock finding another thread as the holder, or while raising
// a stack overflow in a shallow function), and bare C API calls from as many threads abort just the
// same. The engine also drops its lock around every host callback (our natives), so it would let
// other threads in while a native runs. The engine runs pending promise reactions when its
// outermost hold on a thread ends; our lock is held around that hold, so they run inside our lock
// too, on the entering thread, before the entry returns.
//
// Exceptions arrive through each call's out-parameter; every one is handed to the context's
// handler here, in one place (reportException).

#include <JavaScriptCore/JavaScript.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include <tessary/base/mutex.h>
#include "base/base64.h"
#include "base/utf8.h"
#include "platform/js_engine.h"

namespace tessary {

namespace {

// Set while this thread runs an exception handler, so that an exception raised by the handler's
// own engine calls is dropped instead of recursing.
thread_local bool runningExceptionHandler = false;

using EntryGuard = std::lock_guard<std::recursive_mutex>;

// UTF-8 to UTF-16, ill-formed input replaced by the rule of base/utf8.h; U+0000 is kept.
std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Step step = decodeUtf8Step(text.substr(i));
    i += step.length;
    char32_t codePoint = step.codePoint;
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(codePoint));
    }
  }
  return result;
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8FromUtf16(const JSChar* characters, std::size_t length) {
  std::string result;
  result.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t codePoint = characters[i];
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < length && characters[i + 1] >= 0xDC00 &&
        characters[i + 1] <= 0xDFFF) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (characters[i + 1] - 0xDC00);
      ++i;
    } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      codePoint = kReplacementCharacter;
    }
    appendUtf8(result, codePoint);
  }
  return result;
}

// From this length a string is read back through the engine's UTF-8 conversion first: below it,
// widening a one-byte string to UTF-16 costs less than a second pass would.
constexpr std::size_t kDirectReadCharacters = 64 * 1024;

// Whether no byte has its high bit set (U+0000 included), a word at a time.
bool hasOnlyAsciiBytes(std::string_view text) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + sizeof seen <= text.size(); i += sizeof seen) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    seen |= word;
  }
  for (; i < text.size(); ++i) {
    seen |= static_cast<unsigned char>(text[i]);
  }
  return (seen & 0x8080808080808080u) == 0;
}

bool isPlainAscii(std::string_view text) {
  for (char byte : text) {
    if (byte == '\0' || static_cast<unsigned char>(byte) >= 0x80) {
      return false;
    }
  }
  return true;
}

// The engine string of the text whole (U+0000 and everything after it included). `terminated`:
// the same text followed by U+0000, or null when the caller has none.
JSStringRef createEngineString(std::string_view text, const char* terminated) {
  if (isPlainAscii(text)) {
    // The engine keeps pure ASCII in its compact one-byte form; this route needs a terminator.
    return JSStringCreateWithUTF8CString(terminated ? terminated : std::string(text).c_str());
  }
  const std::u16string characters = utf16FromUtf8(text);
  return JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(characters.data()), characters.size());
}

// Sole owner of one engine string. Not copyable.
class EngineString {
 public:
  // The text whole: U+0000 and everything after it included.
  explicit EngineString(std::string_view text) : string_(createEngineString(text, nullptr)) {}
  explicit EngineString(JSStringRef adopted) : string_(adopted) {}
  // The same as from a view, without copying the text to terminate it.
  static EngineString ofTerminated(const std::string& text) {
    return EngineString(createEngineString(text, text.c_str()));
  }
  EngineString(const EngineString&) = delete;
  EngineString& operator=(const EngineString&) = delete;
  ~EngineString() {
    if (string_) {
      JSStringRelease(string_);
    }
  }

  JSStringRef get() const { return string_; }

  // As UTF-8, a lone surrogate as U+FFFD.
  std::string text() const {
    const std::size_t length = JSStringGetLength(string_);
    if (length >= kDirectReadCharacters) {
      // The engine's own conversion reads its one-byte form as it is, where the characters' pointer
      // would widen it first. Taken only when every character came out as one ASCII byte: whatever
      // else the engine would write by rules of its own, so such text is read as below.
      std::string ascii(length, '\0');
      if (JSStringGetUTF8CString(string_, ascii.data(), length + 1) == length + 1 && hasOnlyAsciiBytes(ascii)) {
        return ascii;
      }
    }
    return utf8FromUtf16(JSStringGetCharactersPtr(string_), length);
  }

 private:
  JSStringRef string_ = nullptr;
};

// The host functions of a context that the engine has finalised. They are destroyed after the
// context is released, never inside the engine's finalisation, where releasing a value they hold
// would re-enter the engine.
class NativeGraveyard {
 public:
  void bury(NativeFunction function) {
    MutexLock guard(lock_);
    buried_.push_back(std::move(function));
  }

  void destroyAll() {
    std::vector<NativeFunction> buried;
    {
      MutexLock guard(lock_);
      buried.swap(buried_);
    }
  }

 private:
  Mutex lock_;
  std::vector<NativeFunction> buried_ TESSARY_GUARDED_BY(lock_);
};

struct NativeSlot {
  NativeFunction function;
  std::weak_ptr<JsContextCore> context;
  std::shared_ptr<NativeGraveyard> graveyard;
};

JSValueRef callNative(JSContextRef, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*);

void finalizeNative(JSObjectRef object) {
  auto* slot = static_cast<NativeSlot*>(JSObjectGetPrivate(object));
  if (slot) {
    slot->graveyard->bury(std::move(slot->function));
    delete slot;
  }
}

// Objects of this class carry a host function; they are given Function.prototype, so that
// apply, call and bind work on them as on any function.
JSClassRef nativeFunctionClass() {
  static const JSClassRef nativeClass = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "NativeFunction";
    definition.attributes = kJSClassAttributeNoAutomaticPrototype;
    definition.callAsFunction = callNative;
    definition.finalize = finalizeNative;
    return JSClassCreate(&definition);
  }();
  return nativeClass;
}

JSValueRef returnUndefined(JSContextRef context, JSObjectRef, JSObjectRef, size_t, const JSValueRef[], JSValueRef*) {
  return JSValueMakeUndefined(context);
}

// Below this a text becomes a string the ordinary way: the base64 route's checks and its call into
// the engine pay for themselves only where widening the text would cost megabytes.
constexpr std::size_t kBase64RouteBytes = 64 * 1024;
// The longest head before the base64 that the route looks for: a data URL's is a few dozen bytes.
constexpr std::size_t kLongestBase64Head = 256;

// Whether encoding the decoded text gives it back, judged by its last quantum: strict decoding
// takes any value in the bits of a padded quantum's last character that no byte uses, where
// encoding writes zeros. Every other quantum uses all of its bits.
bool endsAsEncodingWrites(std::string_view text) {
  if (text.size() < 4) {
    return false;
  }
  const std::string_view last = text.substr(text.size() - 4);
  const std::optional<std::vector<std::uint8_t>> bytes = decodeBase64Strict(last);
  return bytes && encodeBase64(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())) == last;
}

// Gives the system back the whole pages of `buffer` past its first `used` bytes: what is left of a
// text decoded in place, a quarter of it, which would otherwise stay resident beside the string
// the engine makes. Those bytes are never read again; were they written, the pages would come back
// as zeros.
void releaseDecodedTail(std::string& buffer, std::size_t used) {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t from = (start + used + page - 1) / page * page;
  const std::uintptr_t to = (start + buffer.size()) / page * page;
  if (to > from) {
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
}

// The engine's share of a buffer handed to it: released when the engine frees the array.
void releaseEngineShare(void*, void* share) { delete static_cast<std::shared_ptr<std::string>*>(share); }

}  // namespace

class JsContextCore : public std::enable_shared_from_this<JsContextCore> {
 public:
  explicit JsContextCore(JSGlobalContextRef context) : context(context) {}
  JsContextCore(const JsContextCore&) = delete;
  JsContextCore& operator=(const JsContextCore&) = delete;

  ~JsContextCore() {
    {
      // Every value and every entry holds this core, so no thread waits for the lock now; taken
      // because the engine's finalisation runs here.
      const EntryGuard entered(entryLock);
      if (base64Encoder) {
        JSValueUnprotect(context, base64Encoder);
      }
      if (madeFromBytes) {
        JSValueUnprotect(context, madeFromBytes->string);
      }
      JSGlobalContextRelease(context);
    }
    graveyard->destroyAll();
  }

  // Hands an exception reported through an out-parameter to the handler, on this thread.
  void reportException(JSValueRef exception) {
    if (runningExceptionHandler) {
      return;
    }
    std::shared_ptr<const JsContext::ExceptionHandler> handler;
    {
      MutexLock guard(handlerLock);
      handler = exceptionHandler;
    }
    if (!handler || !*handler) {
      return;
    }
    std::optional<JsValue> value;
    if (exception) {
      value.emplace(wrap(exception));
    }
    runningExceptionHandler = true;  // reset below; reportException never nests on one thread
    try {
      (*handler)(value);
    } catch (...) {
      // A handler must not throw; the entry that reported the exception still returns.
    }
    runningExceptionHandler = false;
  }

  JsValue wrap(JSValueRef value);

  // Raises the engine's own TypeError for calling a value that is not callable: the C API itself
  // returns no value and reports nothing then. Function.prototype.call gives the plainest text
  // ("5 is not a function"); the direct call covers a script that replaced it. Rare, so the
  // trampoline is compiled only when needed.
  void reportNotCallable(JSValueRef callee) {
    const EngineString source("(function (callee) { Function.prototype.call.call(callee); callee(); })");
    JSValueRef exception = nullptr;
    const JSValueRef trampoline = JSEvaluateScript(context, source.get(), nullptr, nullptr, 1, &exception);
    if (!exception && trampoline && JSValueIsObject(context, trampoline)) {
      JSObjectCallAsFunction(context, const_cast<JSObjectRef>(trampoline), nullptr, 1, &callee, &exception);
    }
    if (exception) {
      reportException(exception);
    }
  }

  // Converts a host value; values that the conversion creates stay alive through the JsValue.
  JsValue convert(const HostValue& value) {
    return std::visit(
        [this](const auto& alternative) -> JsValue {
          using Alternative = std::decay_t<decltype(alternative)>;
          if constexpr (std::is_same_v<Alternative, JsNull>) {
            return wrap(JSValueMakeNull(context));
          } else if constexpr (std::is_same_v<Alternative, std::string>) {
            const EngineString text(alternative);
            return wrap(JSValueMakeString(context, text.get()));
          } else if constexpr (std::is_same_v<Alternative, std::int64_t>) {
            return wrap(JSValueMakeNumber(context, static_cast<double>(alternative)));
          } else if constexpr (std::is_same_v<Alternative, HostDictionary>) {
            JsValue object = wrap(JSObjectMake(context, nullptr, nullptr));
            for (const auto& [key, entry] : alternative) {
              const EngineString name(key);
              const JsValue property = convert(std::visit([](const auto& v) -> HostValue { return v; }, entry));
              JSValueRef exception = nullptr;
              JSObjectSetProperty(context, const_cast<JSObjectRef>(rawOf(object)), name.get(), rawOf(property),
                                  kJSPropertyAttributeNone, &exception);
              if (exception) {
                reportException(exception);
              }
            }
            return object;
          } else if constexpr (std::is_same_v<Alternative, NativeFunction>) {
            return makeNative(alternative);
          } else {
            return alternative;
          }
        },
        value);
  }

  static JSValueRef rawOf(const JsValue& value);

  // Keeps Uint8Array.prototype.toBase64 as the engine made it, before any script could replace it.
  // Called once, before the context is handed out; engines without it leave base64Encoder null.
  void keepBase64Encoder() {
    const EntryGuard entered(entryLock);
    JSValueRef value = JSContextGetGlobalObject(context);
    for (std::string_view name : {"Uint8Array", "prototype", "toBase64"}) {
      if (!JSValueIsObject(context, value)) {
        return;
      }
      const EngineString key(name);
      value = JSObjectGetProperty(context, const_cast<JSObjectRef>(value), key.get(), nullptr);
    }
    if (value && JSValueIsObject(context, value) && JSObjectIsFunction(context, const_cast<JSObjectRef>(value))) {
      JSValueProtect(context, value);
      base64Encoder = const_cast<JSObjectRef>(value);
    }
  }

  // The string of a large text that is exactly what encoding its bytes writes (plain base64 with
  // padding and nothing else), after a short head that ends in a comma (a data URL's), made by
  // decoding the base64 where it lies, handing the buffer to the engine as a Uint8Array and calling
  // toBase64 on it: the engine writes its one-byte form directly. None, with the text as it was,
  // for any other text.
  std::optional<JsValue> stringOfBase64Text(std::string& text) {
    if (!base64Encoder) {
      return std::nullopt;
    }
    // Base64 holds no comma, so the head is whatever comes up to the last comma near the start.
    const std::size_t comma = std::string_view(text).substr(0, kLongestBase64Head).rfind(',');
    const std::size_t headSize = comma == std::string_view::npos ? 0 : comma + 1;
    const std::string_view base64 = std::string_view(text).substr(headSize);
    if (base64.size() < kBase64RouteBytes || !endsAsEncodingWrites(base64)) {
      return std::nullopt;
    }
    std::optional<JsValue> head;
    if (headSize > 0) {
      const EngineString headText(std::string_view(text).substr(0, headSize));
      head.emplace(wrap(JSValueMakeString(context, headText.get())));
    }
    // Shared with the engine, so that the text can be given back whatever the engine does with
    // its share when it cannot make the array.
    const auto owned = std::make_shared<std::string>(std::move(text));
    char* const bytes = owned->data() + headSize;
    std::size_t decoded = 0;
    // Each chunk is written over text that has been read: a chunk's bytes are three quarters of
    // its text.
    const ChunkedDecoding decoding = decodeBase64StrictInChunks(
        std::string_view(*owned).substr(headSize), [bytes, &decoded](const std::uint8_t* chunk, std::size_t size) {
          std::memcpy(bytes + decoded, chunk, size);
          decoded += size;
          return true;
        });
    if (decoding != ChunkedDecoding::decoded) {
      // The chunks decoded before the fault are whole quantums, which encode back to their text.
      const std::string restored = encodeBase64(std::string_view(bytes, decoded));
      std::memcpy(bytes, restored.data(), restored.size());
      text = std::move(*owned);
      return std::nullopt;
    }
    releaseDecodedTail(*owned, headSize + decoded);
    // Only an engine out of memory fails below; the text is then encoded again from its bytes.
    const auto giveBack = [&] {
      text = owned->substr(0, headSize) + encodeBase64(std::string_view(bytes, decoded));
      return std::nullopt;
    };
    JSValueRef exception = nullptr;
    JSObjectRef array =
        JSObjectMakeTypedArrayWithBytesNoCopy(context, kJSTypedArrayTypeUint8Array, bytes, decoded, releaseEngineShare,
                                              new std::shared_ptr<std::string>(owned), &exception);
    if (exception || !array) {
      return giveBack();
    }
    const JsValue heldArray = wrap(array);
    const JSValueRef encoded = JSObjectCallAsFunction(context, base64Encoder, array, 0, nullptr, &exception);
    if (exception || !encoded || !JSValueIsString(context, encoded)) {
      return giveBack();
    }
    const JsValue body = wrap(encoded);
    if (!head) {
      keepMadeFromBytes(encoded, owned, headSize, decoded);
      return body;
    }
    // Joined by the language's own concatenation of two strings, which no script can change.
    const EngineString joinSource("(function (head, body) { return head + body; })");
    const JSValueRef join = JSEvaluateScript(context, joinSource.get(), nullptr, nullptr, 1, &exception);
    if (exception || !join || !JSValueIsObject(context, join)) {
      return giveBack();
    }
    const JsValue heldJoin = wrap(join);
    const JSValueRef parts[] = {rawOf(*head), encoded};
    const JSValueRef joined =
        JSObjectCallAsFunction(context, const_cast<JSObjectRef>(join), nullptr, 2, parts, &exception);
    if (exception || !joined || !JSValueIsString(context, joined)) {
      return giveBack();
    }
    keepMadeFromBytes(joined, owned, headSize, decoded);
    return wrap(joined);
  }

  // The text of `value` when it is the string stringOfBase64Text made last, once: its bytes are
  // encoded again where they lie (base's encoder, far faster than the engine's conversion of its
  // string to UTF-8, a byte at a time), and the buffer they fill is handed over, so that a
  // screenshot sent as a request's body costs no fresh memory. The engine's array over the buffer
  // is then garbage nothing reads. Later reads, and every other value, go the ordinary way.
  std::optional<std::string> takeTextOfMadeString(JSValueRef value) {
    if (!madeFromBytes || value != madeFromBytes->string) {
      return std::nullopt;
    }
    MadeFromBytes made = std::move(*madeFromBytes);
    madeFromBytes.reset();
    JSValueUnprotect(context, made.string);
    std::string& buffer = *made.buffer;
    if (buffer.size() != made.headSize + base64EncodedSize(made.decoded)) {
      return std::nullopt;
    }
    encodeBase64InPlace(buffer.data() + made.headSize, made.decoded);
    return std::move(buffer);
  }

  void keepMadeFromBytes(JSValueRef string, std::shared_ptr<std::string> buffer, std::size_t headSize,
                         std::size_t decoded) {
    if (madeFromBytes) {
      JSValueUnprotect(context, madeFromBytes->string);
    }
    JSValueProtect(context, string);
    madeFromBytes = MadeFromBytes{string, std::move(buffer), headSize, decoded};
  }

  JsValue makeNative(const NativeFunction& function) {
    auto* slot = new NativeSlot{function, weak_from_this(), graveyard};
    JSObjectRef object = JSObjectMake(context, nativeFunctionClass(), slot);
    JsValue native = wrap(object);
    JSObjectRef plainFunction = JSObjectMakeFunctionWithCallback(context, nullptr, returnUndefined);
    JSObjectSetPrototype(context, object, JSObjectGetPrototype(context, plainFunction));
    return native;
  }

  const JSGlobalContextRef context;
  const std::shared_ptr<NativeGraveyard> graveyard = std::make_shared<NativeGraveyard>();

  // Serialises the entries into this context (see the top of this file): held across each whole
  // outermost entry, re-taken by the natives and exception handlers that run inside it. Taken with
  // no other lock held; locks taken while it is held (the handler's, the graveyard's) are never
  // held while taking it. A context has a virtual machine of its own (JSGlobalContextCreate makes
  // a new context group), so one lock per context is enough.
  std::recursive_mutex entryLock;

  Mutex handlerLock;
  std::shared_ptr<const JsContext::ExceptionHandler> exceptionHandler TESSARY_GUARDED_BY(handlerLock);

  // Uint8Array.prototype.toBase64 as the context began (protected), or null; set once, before the
  // context is handed out.
  JSObjectRef base64Encoder = nullptr;
  // The last string made by stringOfBase64Text, protected (so that its address is never another
  // string's), with the buffer that holds its head and its decoded bytes: a share of the buffer
  // beside the engine's, kept until it is taken or the context goes.
  struct MadeFromBytes {
    JSValueRef string = nullptr;
    std::shared_ptr<std::string> buffer;
    std::size_t headSize = 0;
    std::size_t decoded = 0;
  };
  std::optional<MadeFromBytes> madeFromBytes;
};

// A protected engine value; unprotected when the last JsValue holding it goes, on any thread.
class JsValueCore {
 public:
  JsValueCore(std::shared_ptr<JsContextCore> context, JSValueRef value) : context(std::move(context)), value(value) {
    const EntryGuard entered(this->context->entryLock);
    JSValueProtect(this->context->context, value);
  }
  JsValueCore(const JsValueCore&) = delete;
  JsValueCore& operator=(const JsValueCore&) = delete;
  ~JsValueCore() {
    const EntryGuard entered(context->entryLock);
    JSValueUnprotect(context->context, value);
  }

  const std::shared_ptr<JsContextCore> context;
  const JSValueRef value;
};

JsValue JsContextCore::wrap(JSValueRef value) {
  return JsValue(std::make_shared<const JsValueCore>(shared_from_this(), value));
}

JSValueRef JsContextCore::rawOf(const JsValue& value) { return value.core()->value; }

namespace {

JSValueRef callNative(JSContextRef context, JSObjectRef function, JSObjectRef, size_t argumentCount,
                      const JSValueRef arguments[], JSValueRef*) {
  auto* slot = static_cast<NativeSlot*>(JSObjectGetPrivate(function));
  if (slot && slot->function) {
    if (std::shared_ptr<JsContextCore> core = slot->context.lock()) {
      // Already held by the entry that runs this script; the engine dropped only its own lock.
      const EntryGuard entered(core->entryLock);
      try {
        JsArguments values;
        values.reserve(argumentCount);
        for (std::size_t i = 0; i < argumentCount; ++i) {
          values.push_back(core->wrap(arguments[i]));
        }
        slot->function(values);
      } catch (...) {
        // A host function must not throw; nothing may unwind through the engine's frames.
      }
    }
  }
  return JSValueMakeUndefined(context);
}

// Converts host arguments, keeping each alive for the duration of the call.
struct ConvertedArguments {
  ConvertedArguments(JsContextCore& core, const std::vector<HostValue>& arguments) {
    values.reserve(arguments.size());
    references.reserve(arguments.size());
    for (const auto& argument : arguments) {
      values.push_back(core.convert(argument));
      references.push_back(JsContextCore::rawOf(values.back()));
    }
  }
  std::vector<JsValue> values;
  std::vector<JSValueRef> references;
};

std::optional<JsValue> callFunction(JsContextCore& core, JSValueRef callee, JSObjectRef thisObject,
                                    const std::vector<HostValue>& arguments) {
  const EntryGuard entered(core.entryLock);
  if (!JSValueIsObject(core.context, callee) || !JSObjectIsFunction(core.context, const_cast<JSObjectRef>(callee))) {
    core.reportNotCallable(callee);
    return std::nullopt;
  }
  const ConvertedArguments converted(core, arguments);
  JSValueRef exception = nullptr;
  const JSValueRef result =
      JSObjectCallAsFunction(core.context, const_cast<JSObjectRef>(callee), thisObject, converted.references.size(),
                             converted.references.data(), &exception);
  if (exception) {
    core.reportException(exception);
    return std::nullopt;
  }
  if (!result) {
    return std::nullopt;
  }
  return core.wrap(result);
}

}  // namespace

JsValue::JsValue(std::shared_ptr<const JsValueCore> core) : core_(std::move(core)) {}

JsContext JsValue::context() const { return JsContext(core_->context); }

namespace {

// Runs one test of a value's kind inside the context's lock.
bool testValue(const JsValueCore& value, bool (*test)(JSContextRef, JSValueRef)) {
  const EntryGuard entered(value.context->entryLock);
  return test(value.context->context, value.value);
}

}  // namespace

bool JsValue::isUndefined() const { return testValue(*core_, JSValueIsUndefined); }
bool JsValue::isNull() const { return testValue(*core_, JSValueIsNull); }
bool JsValue::isBoolean() const { return testValue(*core_, JSValueIsBoolean); }
bool JsValue::isNumber() const { return testValue(*core_, JSValueIsNumber); }
bool JsValue::isString() const { return testValue(*core_, JSValueIsString); }
bool JsValue::isObject() const { return testValue(*core_, JSValueIsObject); }

bool JsValue::booleanValue() const {
  const EntryGuard entered(core_->context->entryLock);
  return isBoolean() && JSValueToBoolean(core_->context->context, core_->value);
}

double JsValue::numberValue() const {
  const EntryGuard entered(core_->context->entryLock);
  return isNumber() ? JSValueToNumber(core_->context->context, core_->value, nullptr)
                    : std::numeric_limits<double>::quiet_NaN();
}

std::optional<std::string> JsValue::toString() const {
  JsContextCore& core = *core_->context;
  const EntryGuard entered(core.entryLock);
  if (std::optional<std::string> text = core.takeTextOfMadeString(core_->value)) {
    return text;
  }
  JSValueRef exception = nullptr;
  JSStringRef text = JSValueToStringCopy(core.context, core_->value, &exception);
  if (exception || !text) {
    if (text) {
      JSStringRelease(text);
    }
    core.reportException(exception);
    return std::nullopt;
  }
  return EngineString(text).text();
}

std::optional<std::vector<std::pair<std::string, JsValue>>> JsValue::toDictionary() const {
  JsContextCore& core = *core_->context;
  const EntryGuard entered(core.entryLock);
  if (!isObject()) {
    return std::nullopt;
  }
  auto object = const_cast<JSObjectRef>(core_->value);
  JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(core.context, object);
  const std::size_t count = JSPropertyNameArrayGetCount(names);
  std::vector<std::pair<std::string, JsValue>> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectGetProperty(core.context, object, name, &exception);
    if (exception) {
      core.reportException(exception);
      value = JSValueMakeUndefined(core.context);
    }
    entries.emplace_back(utf8FromUtf16(JSStringGetCharactersPtr(name), JSStringGetLength(name)), core.wrap(value));
  }
  JSPropertyNameArrayRelease(names);
  return entries;
}

JsValue JsValue::property(std::string_view name) const {
  JsContextCore& core = *core_->context;
  const EntryGuard entered(core.entryLock);
  if (!isObject()) {
    return core.wrap(JSValueMakeUndefined(core.context));
  }
  const EngineString propertyName(name);
  JSValueRef exception = nullptr;
  JSValueRef value =
      JSObjectGetProperty(core.context, const_cast<JSObjectRef>(core_->value), propertyName.get(), &exception);
  if (exception || !value) {
    core.reportException(exception);
    return core.wrap(JSValueMakeUndefined(core.context));
  }
  return core.wrap(value);
}

void JsValue::setProperty(std::string_view name, const HostValue& value) const {
  JsContextCore& core = *core_->context;
  const EntryGuard entered(core.entryLock);
  if (!isObject()) {
    return;
  }
  const JsValue converted = core.convert(value);
  const EngineString propertyName(name);
  JSValueRef exception = nullptr;
  JSObjectSetProperty(core.context, const_cast<JSObjectRef>(core_->value), propertyName.get(),
                      JsContextCore::rawOf(converted), kJSPropertyAttributeNone, &exception);
  if (exception) {
    core.reportException(exception);
  }
}

std::optional<JsValue> JsValue::call(const std::vector<HostValue>& arguments) const {
  return callFunction(*core_->context, core_->value, nullptr, arguments);
}

std::optional<JsValue> JsValue::invokeMethod(std::string_view name, const std::vector<HostValue>& arguments) const {
  JsContextCore& core = *core_->context;
  const EntryGuard entered(core.entryLock);
  JSValueRef exception = nullptr;
  JSObjectRef receiver = JSValueToObject(core.context, core_->value, &exception);
  if (exception || !receiver) {
    core.reportException(exception);
    return std::nullopt;
  }
  // The receiver may be a new wrapper of a primitive; keep it alive across the call.
  const JsValue heldReceiver = core.wrap(receiver);
  const EngineString propertyName(name);
  const JSValueRef method = JSObjectGetProperty(core.context, receiver, propertyName.get(), &exception);
  if (exception || !method) {
    core.reportException(exception);
    return std::nullopt;
  }
  const JsValue heldMethod = core.wrap(method);
  return callFunction(core, method, receiver, arguments);
}

std::optional<JsContext> JsContext::create() {
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  if (!context) {
    return std::nullopt;
  }
  auto core = std::make_shared<JsContextCore>(context);
  core->keepBase64Encoder();
  return JsContext(std::move(core));
}

JsContext::JsContext(std::shared_ptr<JsContextCore> core) : core_(std::move(core)) {}

void JsContext::setExceptionHandler(ExceptionHandler handler) {
  auto shared = std::make_shared<const ExceptionHandler>(std::move(handler));
  {
    MutexLock guard(core_->handlerLock);
    core_->exceptionHandler.swap(shared);
  }
  // The old handler goes here, outside handlerLock: values in its captures take the entry lock.
}

void JsContext::setGlobal(std::string_view name, const HostValue& value) {
  const EntryGuard entered(core_->entryLock);
  const JsValue converted = core_->convert(value);
  const EngineString propertyName(name);
  JSValueRef exception = nullptr;
  JSObjectSetProperty(core_->context, JSContextGetGlobalObject(core_->context), propertyName.get(),
                      JsContextCore::rawOf(converted), kJSPropertyAttributeNone, &exception);
  if (exception) {
    core_->reportException(exception);
  }
}

JsValue JsContext::global(std::string_view name) const {
  const EntryGuard entered(core_->entryLock);
  return core_->wrap(JSContextGetGlobalObject(core_->context)).property(name);
}

std::optional<JsValue> JsContext::evaluate(std::string_view script) {
  const EntryGuard entered(core_->entryLock);
  const EngineString source(script);
  JSValueRef exception = nullptr;
  JSValueRef result = JSEvaluateScript(core_->context, source.get(), nullptr, nullptr, 1, &exception);
  if (exception || !result) {
    core_->reportException(exception);
    return std::nullopt;
  }
  return core_->wrap(result);
}

JsValue JsContext::makeValue(const HostValue& value) {
  const EntryGuard entered(core_->entryLock);
  return core_->convert(value);
}

JsValue JsContext::makeString(std::string&& text) {
  const EntryGuard entered(core_->entryLock);
  std::string owned = std::move(text);
  if (std::optional<JsValue> encoded = core_->stringOfBase64Text(owned)) {
    return *std::move(encoded);
  }
  const EngineString engineText = EngineString::ofTerminated(owned);
  std::string().swap(owned);  // the engine has its own copy; assigning "" would keep the buffer
  return core_->wrap(JSValueMakeString(core_->context, engineText.get()));
}

}  // namespace tessary
