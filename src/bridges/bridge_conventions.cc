/*
 * Turns script arguments into native request data, and native outcomes into the arguments of a
 * script callback. On the way in, helpers read text, string properties, the method and header
 * fields, and a bad header yields a ready BridgeReply instead of a changed request. On the way
 * out, a BridgeReply is built either early, without metadata, or from a finished request, and
 * deliverReply calls the callback with it.
 */
#include "bridges/bridge_conventions.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "base/http_field.h"
#include "base/utf8.h"
#include "protocol/json_writer.h"

namespace tessary {

BridgeReply BridgeReply::early(std::string message) {
  // No metadata marks a reply made before any request ran; deliverReply then passes three
  // arguments instead of four.
  return BridgeReply{std::move(message), 0, std::string(), std::nullopt};
}

BridgeReply BridgeReply::invalidUrl(std::string_view urlText) { return early("Invalid URL: " + std::string(urlText)); }

BridgeReply BridgeReply::invalidHeaderField(std::string_view name) {
  return early("Invalid header field: " + std::string(name));
}

BridgeReply BridgeReply::fromOutcome(const std::optional<UrlError>& error, const std::optional<HttpResponse>& response,
                                     std::string_view bodyBytes, const Url& requestUrl) {
  // Without a response the metadata is still present, with the request's own URL and no headers,
  // so the callback gets its fourth argument even on failure.
  ReplyMetadata metadata{response ? response->url : requestUrl.text(),
                         response ? response->headerFields : HeaderFields()};
  // Status is 0 when no response came, and a body that is not valid UTF-8 becomes an empty string.
  return BridgeReply{error ? std::optional<std::string>(error->description) : std::nullopt,
                     response ? response->statusCode : 0, utf8TextOrEmpty(bodyBytes), std::move(metadata)};
}

std::optional<JsValue> argumentAt(const JsArguments& arguments, std::size_t index) {
  if (index >= arguments.size()) return std::nullopt;
  return arguments[index];
}

// Only a missing argument, undefined and null count as absent; 0, false and "" are present.
bool isAbsent(const std::optional<JsValue>& value) { return !value || value->isUndefined() || value->isNull(); }

std::string textArgument(const JsArguments& arguments, std::size_t index) {
  // A missing argument reads as the text JavaScript gives for undefined, whereas a failed
  // conversion below gives an empty string.
  if (index >= arguments.size()) return "undefined";
  return arguments[index].toString().value_or(std::string());
}

std::optional<StringProperties> stringProperties(const JsValue& value) {
  std::optional<std::vector<std::pair<std::string, JsValue>>> properties;
  if (value.isObject()) properties = value.toDictionary();
  if (!properties) return std::nullopt;
  StringProperties read;
  for (const auto& [name, property] : *properties) {
    std::optional<std::string> text = property.isString() ? property.toString() : std::nullopt;
    if (!text) {
      // Reading stops at the first property that is not a string, so values then holds only the
      // entries before it. Callers must look at notAString before using values.
      read.notAString = name;
      break;
    }
    read.values.emplace(name, std::move(*text));
  }
  return read;
}

// The object is really written out and measured, so the size includes whatever quoting and
// escaping the writer adds.
std::size_t compactJsonBytes(const std::map<std::string, std::string>& values) {
  std::string json;
  JsonObjectWriter object(json);
  for (const auto& [name, value] : values) object.text(name, value);
  object.close();
  return json.size();
}

std::string requestMethod(const std::string& methodText, std::string_view defaultMethod, JsContext context) {
  if (methodText.empty()) return std::string(defaultMethod);
  bool ascii =
      std::all_of(methodText.begin(), methodText.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // Unicode's full upper-case mapping, which the engine's String.prototype.toUpperCase applies.
    if (auto upper = context.makeValue(methodText).invokeMethod("toUpperCase", {})) {
      if (auto text = upper->toString()) return *text;
    }
  }
  return asciiUppered(methodText);
}

std::optional<BridgeReply> applyHeaderFields(const std::optional<JsValue>& headers, UrlRequest& request) {
  if (!headers || !headers->isObject()) return std::nullopt;
  auto entries = headers->toDictionary();
  if (!entries) return std::nullopt;
  // Keys of this engine are always text, so no entry can spoil the whole object that way.
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(entries->size());
  for (const auto& [name, value] : *entries) {
    auto text = value.toString();
    if (!text) continue;  // its conversion threw; the exception handler has it
    if (!isValidHeaderField(name, *text)) return BridgeReply::invalidHeaderField(name);
    fields.emplace_back(name, std::move(*text));
  }
  // Fields are set only after all have been checked: if a valid field is followed by an invalid
  // one, neither reaches the request.
  for (const auto& [name, value] : fields) request.setHeaderField(name, value);
  return std::nullopt;
}

void deliverReply(const JsValue& callback, const BridgeReply& reply, const SettingsMask& settings) {
  // The callback gets null, not an empty string, when there is no error.
  HostValue error = reply.error ? HostValue(settings.apply(*reply.error)) : HostValue(JsNull{});
  if (!reply.metadata) {
    callback.call({std::move(error), reply.status, reply.body});
    return;
  }
  HostDictionary headers;
  for (const auto& [name, value] : reply.metadata->headers) {
    // Names that differ only in case share one lower-case key, and later values are appended:
    // "X-A: 1" and "x-a: 2" become "x-a" with "1, 2". std::get is sound because only strings are
    // put in this dictionary.
    auto [entry, added] = headers.try_emplace(asciiLowered(name), value);
    if (!added) std::get<std::string>(entry->second) += ", " + value;
  }
  JsContext context = callback.context();
  JsValue metadata = context.makeValue(HostDictionary{{"url", reply.metadata->url}});
  metadata.setProperty("headers", std::move(headers));
  callback.call({std::move(error), reply.status, reply.body, std::move(metadata)});
}

void deliverReplyUnlessFinished(const FinishOnceBox& finishOnce, const JsValue& callback, const BridgeReply& reply,
                                const SettingsMask& settings) {
  // This only reads the finished state and does not set it, so marking the exchange finished is
  // left to the caller.
  if (finishOnce.isFinished()) return;
  deliverReply(callback, reply, settings);
}

}  // namespace tessary
