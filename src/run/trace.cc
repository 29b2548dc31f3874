/*
 * Makes trace events fit to be written: emit() takes its own copy of an event, redacts it and then
 * calls the sink. apply() visits the event's redacted members, and the redactField overload for a
 * member's type decides how it is treated. Credentials are hidden by name first, then the settings
 * mask runs, and the final size cuts come last, since an earlier cut could split a settings value.
 */
#include "run/trace.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/ascii_case.h"
#include "base/http_field.h"
#include "base/utf8.h"
#include "platform/url_loading.h"

namespace tessary {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The first `limit` - 1 code points of text and "…".
std::string withEllipsis(std::string_view text, std::size_t limit) {
  // The ellipsis counts as one of the `limit` code points: "abcdef" with limit 5 gives "abcd…". A
  // limit of 0 would wrap round to a huge number.
  return std::string(text.substr(0, utf8PrefixBytes(text, limit - 1))) + std::string(kEllipsis);
}

// How much of an answer's text the mask reads for its preview: far more than the preview's
// characters take, even where masks shorten the text, without masking an answer of any size.
constexpr std::size_t kPreviewWindowBytes = 16 * kTracePreviewCharacters;

}  // namespace

std::string truncatedPreview(std::string_view text, std::size_t limit) {
  return utf8Length(text) <= limit ? std::string(text) : withEllipsis(text, limit);
}

bool TraceRedaction::hidesHeaderValue(std::string_view name) {
  return namesCredential(name) || !isHeaderFieldName(name);
}

std::string TraceRedaction::hideQueryCredentials(std::string_view url) {
  const std::size_t queryStart = url.find('?');
  const std::size_t fragmentStart = std::min(url.find('#'), url.size());
  // A missing '?' is npos, the largest value, so this one test also covers a '?' inside the
  // fragment: in "a#b?c" the positions are 3 and 1, and the URL is returned unchanged.
  if (queryStart >= fragmentStart) {
    return std::string(url);
  }
  std::string shown(url.substr(0, queryStart + 1));
  std::size_t at = queryStart + 1;
  while (true) {
    // The minimum covers both a missing '&' and one that lies in the fragment, so the last
    // parameter ends where the query does.
    const std::size_t parameterEnd = std::min(url.find('&', at), fragmentStart);
    const std::string_view parameter = url.substr(at, parameterEnd - at);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && namesCredential(parameter.substr(0, equals))) {
      shown += parameter.substr(0, equals + 1);
      shown += hiddenValue(parameter.substr(equals + 1));
    } else {
      shown += parameter;
    }
    if (parameterEnd == fragmentStart) {
      break;
    }
    shown += '&';
    at = parameterEnd + 1;
  }
  shown += url.substr(fragmentStart);
  return shown;
}

std::string TraceRedaction::hideQueryCredentialsInText(std::string_view text) {
  auto inScheme = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  std::string shown;
  std::size_t copied = 0;
  for (std::size_t separator; (separator = text.find("://", copied)) != std::string_view::npos;) {
    std::size_t start = separator;
    // Stops at `copied`, so text already written is not taken into a second URL.
    while (start > copied && inScheme(text[start - 1])) {
      --start;
    }
    std::size_t end = std::min(text.find_first_of(" \t\n\"", separator), text.size());
    // Ends at the latest at the last '/' of "://", which is not in the set, so `end` stays beyond
    // the separator and the outer loop moves on.
    while (std::string_view(".,;:").find(text[end - 1]) != std::string_view::npos) {
      --end;  // the sentence's punctuation, not the URL's
    }
    shown.append(text, copied, start - copied);
    shown += hideQueryCredentials(text.substr(start, end - start));
    copied = end;
  }
  shown.append(text, copied);
  return shown;
}

std::string TraceRedaction::hiddenValue(std::string_view value) {
  return "(hidden, " + std::to_string(utf8Length(value)) + " characters)";
}

std::string TraceRedaction::redactText(std::string_view text, TextEnd end) const {
  return settings_ ? settings_->apply(text, end) : std::string(text);
}

void TraceRedaction::apply(TraceEvent& event) const {
  forEachRedactedMember<TraceEvent>([&](auto member) { redactField(event, member); });
}

void TraceRedaction::redactField(TraceEvent& event, std::optional<std::string> TraceEvent::*member) const {
  std::optional<std::string>& text = event.*member;
  if (!text) {
    return;
  }
  if (member == &TraceEvent::url) {
    text = redactText(hideQueryCredentials(*text));
  } else if (member == &TraceEvent::error) {
    text = redactText(hideQueryCredentialsInText(*text));
  } else if (member == &TraceEvent::body) {
    // When the body was longer than the text kept, a settings value may be broken off at its end;
    // TextEnd::cut tells the mask so.
    const bool cut = event.bodyBytes && *event.bodyBytes > static_cast<std::int64_t>(text->size());
    std::string masked = redactText(*text, cut ? TextEnd::cut : TextEnd::complete);
    // Cut again because a mask can be longer than the value it replaces.
    masked.resize(utf8BoundaryAtOrBefore(masked, kTraceBodyPreviewBytes));
    text = std::move(masked);
  } else if (member == &TraceEvent::preview) {
    const std::string_view answer = *text;
    const std::size_t windowEnd = utf8BoundaryAtOrBefore(answer, kPreviewWindowBytes);
    const bool cut = windowEnd < answer.size();
    const std::string masked = redactText(answer.substr(0, windowEnd), cut ? TextEnd::cut : TextEnd::complete);
    // If the window left text out, the ellipsis is added even when masking made the rest short
    // enough to fit; truncatedPreview alone would then show it as whole.
    text = cut ? withEllipsis(masked, kTracePreviewCharacters) : truncatedPreview(masked, kTracePreviewCharacters);
  } else {
    text = redactText(*text);
  }
}

void TraceRedaction::redactField(TraceEvent& event, std::optional<TraceEvent::HeaderList> TraceEvent::*member) const {
  if (!(event.*member)) {
    return;
  }
  for (auto& [name, value] : *(event.*member)) {
    if (hidesHeaderValue(name)) {
      value = hiddenValue(value);
    } else {
      value = redactText(equalsIgnoringCase(name, "Location") ? hideQueryCredentials(value) : value);
    }
    // Masked last, because the checks above need the name as it was sent.
    name = redactText(name);
  }
}

void TraceRedaction::redactField(TraceEvent& event, std::optional<std::vector<std::string>> TraceEvent::*member) const {
  if (!(event.*member)) {
    return;
  }
  for (std::string& text : *(event.*member)) {
    text = redactText(text);
  }
}

Tracer::Tracer(TraceSink sink, TraceRedaction redaction) : sink_(std::move(sink)), redaction_(redaction) {}

void Tracer::emit(TraceEvent event) const {
  redaction_.apply(event);
  sink_(event);
}

std::string traceBodyPreview(std::string_view body) {
  return std::string(body.substr(0, utf8BoundaryAtOrBefore(body, kTraceBodyPreviewBytes)));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tessary
