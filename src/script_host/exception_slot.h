#pragma once

// exceptionMessage: the text of the most recent engine exception raised on the thread that runs
// the script host. The host clears it before an engine call and reads it after the call returns;
// a text there means that the call failed.
//
// Only exceptions raised on the owning thread are recorded. A script callback that throws on a
// networking thread is therefore never read as the failure of the host's own call, and the slot
// needs no lock: it is written and read on one thread only.

#include <optional>
#include <string>
#include <thread>

#include "platform/js_engine.h"

namespace tessary {

class ExceptionSlot {
 public:
  // Owned by the calling thread.
  ExceptionSlot() : owner_(std::this_thread::get_id()) {}
  ExceptionSlot(const ExceptionSlot&) = delete;
  ExceptionSlot& operator=(const ExceptionSlot&) = delete;

  // The exception's text: "Unknown JavaScript error" when there is no value or no text.
  static std::string textOf(const std::optional<JsValue>& exception) {
    std::optional<std::string> text;
    if (exception) {
      text = exception->toString();
    }
    return text ? std::move(*text) : std::string("Unknown JavaScript error");
  }

  // The exception callback: records the exception's text when called on the owning thread;
  // otherwise does nothing.
  void record(const std::optional<JsValue>& exception) { recordText(textOf(exception)); }
  void recordText(std::string text) {
    if (onOwningThread()) {
      message_ = std::move(text);
    }
  }
  bool onOwningThread() const { return std::this_thread::get_id() == owner_; }

  // Owning thread only.
  void clear() { message_.reset(); }
  const std::optional<std::string>& message() const { return message_; }

 private:
  const std::thread::id owner_;
  std::optional<std::string> message_;
};

}  // namespace tessary
