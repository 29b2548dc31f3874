#pragma once

// What nativeHTTPRequest and nativeUploadFile share: reading their arguments, the method rule, the
// header conversion, the early replies and the reply: three arguments, and a fourth with the
// response's URL and header fields once a request was made.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/js_engine.h"
#include "platform/url_loading.h"
#include "run/run_state.h"

namespace tessary {

// The fourth argument of a reply to a request that was made: {url, headers}.
struct ReplyMetadata {
  std::string url;       // the URL that answered, after redirects; the request's own without a response
  HeaderFields headers;  // the response's fields as received; none without a response
};

// What a native hands to the script's callback: (error text or null, status or 0, body text or "")
// and, after a request was made, the metadata.
struct BridgeReply {
  std::optional<std::string> error;  // none becomes null, never ""
  std::int64_t status = 0;
  std::string body;
  std::optional<ReplyMetadata> metadata;  // none for an early reply

  // A failure found before anything was sent: (message, 0, "").
  static BridgeReply early(std::string message);
  // ("Invalid URL: " followed by the URL text exactly as received, 0, "").
  static BridgeReply invalidUrl(std::string_view urlText);
  // ("Invalid header field: " followed by the field name, 0, ""): a name that is not an HTTP token
  // (a space, a colon, a control character), or a value holding a control character other than
  // horizontal tab (CR, LF and NUL among them): isValidHeaderField.
  static BridgeReply invalidHeaderField(std::string_view name);
  // The end of a task sent to `requestUrl`: the error's description, the HTTP status (0 without a
  // response), the body decoded as UTF-8 ("" when absent or not valid UTF-8), and the metadata.
  static BridgeReply fromOutcome(const std::optional<UrlError>& error, const std::optional<HttpResponse>& response,
                                 std::string_view bodyBytes, const Url& requestUrl);
};

// The argument at `index`; none when the script passed fewer (the script's undefined).
std::optional<JsValue> argumentAt(const JsArguments& arguments, std::size_t index);

// True when the value is missing, undefined or null.
bool isAbsent(const std::optional<JsValue>& value);

// A position declared as a string: the engine's conversion to text ("undefined" for a missing
// argument; "" when the conversion threw, which the context's exception handler has seen).
std::string textArgument(const JsArguments& arguments, std::size_t index);

// An object a script gives as strings by name (reportUploadDetails' deleteWith, what
// rememberForResume keeps): its enumerable properties' values, or the name of the first one that
// is not a string. None when `value` is not an object.
struct StringProperties {
  std::map<std::string, std::string> values;
  std::optional<std::string> notAString;
};
std::optional<StringProperties> stringProperties(const JsValue& value);

// The bytes of such values as the output lines write them: one compact JSON object.
std::size_t compactJsonBytes(const std::map<std::string, std::string>& values);

// The method rule: `defaultMethod` when the text is empty, otherwise the text upper-cased by the
// locale-independent Unicode mapping (post becomes POST). `context` does the mapping beyond ASCII.
std::string requestMethod(const std::string& methodText, std::string_view defaultMethod, JsContext context);

// The header conversion, applied to `request`: when `headers` is an object, each of its enumerable
// properties sets the field of that name to the text form of its value (text unchanged, a number
// as its decimal text, anything else by the engine's conversion to text); any other value sets no
// field. When a field is not valid (isValidHeaderField: a name that is not a token, a value holding
// a control character but tab), no field at all is set and the early reply to send is returned.
std::optional<BridgeReply> applyHeaderFields(const std::optional<JsValue>& headers, UrlRequest& request);

// Calls the callback with exactly three arguments, or four with the metadata: {url, headers}, the
// headers an object with the field names in lower case and the values of a repeated name joined
// with ", " in the order received. The error sentence, the worker's own words, passes through
// `settings` first. What it returns is ignored; what it throws goes to the context's exception
// handler. Enters the engine: call with no lock held.
void deliverReply(const JsValue& callback, const BridgeReply& reply, const SettingsMask& settings);

// deliverReply unless the run has finished, in which case the reply is dropped.
void deliverReplyUnlessFinished(const FinishOnceBox& finishOnce, const JsValue& callback, const BridgeReply& reply,
                                const SettingsMask& settings);

}  // namespace tessary
