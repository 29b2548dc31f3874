// URL parsing and request values of the libcurl adapter.

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/ascii_case.h"
#include "platform/url_loading_curl_internal.h"

namespace tessary {

namespace {

// A scheme followed by a colon starts the text: an absolute URL (RFC 3986 section 3.1).
bool startsWithScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_adapter::curl().urlCleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_adapter::curl().free(text); }
};

std::string urlPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_adapter::curl().urlGet(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::unique_ptr<char, CurlTextDeleter> owned(text);
  return owned.get();
}

// Spaces and bytes above 0x7F are percent-encoded, the host excepted (it may be an IDN).
constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  // A relative reference parses; fetching it fails later with its own error. So does every URL
  // when libcurl cannot be loaded: its task then ends with the sentence that says so.
  if (startsWithScheme(text) && !curl_adapter::loadCurl()) {
    const auto& api = curl_adapter::curl();
    CurlUrl handle(api.url());
    if (!handle || api.urlSet(handle.get(), CURLUPART_URL, std::string(text).c_str(), kUrlFlags) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  return Url(std::string(text));
}

void UrlRequest::setHeaderField(std::string_view name, std::string_view value) {
  for (auto& field : headerFields) {
    if (equalsIgnoringCase(field.first, name)) {
      field = {std::string(name), std::string(value)};
      return;
    }
  }
  headerFields.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> UrlRequest::headerField(std::string_view name) const {
  for (const auto& field : headerFields) {
    if (equalsIgnoringCase(field.first, name)) return field.second;
  }
  return std::nullopt;
}

namespace curl_adapter {

std::variant<FetchTarget, UrlError> fetchTarget(std::string_view text, const FetchTarget* base) {
  if (const auto& failure = loadCurl()) return *failure;
  const auto& api = curl();
  CurlUrl handle(api.url());
  if (!handle) return malformedUrlError(text);
  if (base != nullptr) {
    api.urlSet(handle.get(), CURLUPART_URL, base->url.c_str(), kUrlFlags);
  } else if (!startsWithScheme(text)) {
    return relativeReferenceError(text);
  }
  if (api.urlSet(handle.get(), CURLUPART_URL, std::string(text).c_str(), kUrlFlags) != CURLUE_OK) {
    return malformedUrlError(text);
  }
  std::string scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return unsupportedSchemeError(text, scheme);

  FetchTarget target;
  target.url = urlPart(handle.get(), CURLUPART_URL);
  target.host = urlPart(handle.get(), CURLUPART_HOST);
  std::string port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  target.hostPort = target.host + ":" + port;
  target.origin = scheme + "://" + target.hostPort;
  target.origin = asciiLowered(target.origin);
  if (target.url.empty() || target.host.empty()) return malformedUrlError(text);
  return target;
}

}  // namespace curl_adapter

}  // namespace tessary
