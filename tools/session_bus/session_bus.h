#pragma once

// Calls on the session bus, each with a bound: the library's own greeting of the bus and its calls
// wait as long as the other side takes, so every step here runs on a main context of its own with a
// timer that cancels whatever is still waiting. For the host-side tools that speak to desktop
// services (notifications, the keyring); this header is theirs alone, in .cc files that link gio.

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <tessary/base/status.h>

namespace tessary::session_bus {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TextFree {
  void operator()(gchar* text) const { g_free(text); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;
using Text = std::unique_ptr<gchar, TextFree>;

// One asynchronous call's outcome, filled by its callback on the bounded context.
struct Pending {
  GAsyncResult* result = nullptr;
  static void done(GObject*, GAsyncResult* result, gpointer self);
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();
};

// While it lives, asynchronous calls started on this thread deliver their callbacks to a main
// context of its own (pushed as the thread's default); after `wait` its timer cancels them.
class BoundedCalls {
 public:
  explicit BoundedCalls(std::chrono::milliseconds wait);
  ~BoundedCalls();
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  // The milliseconds left for one D-Bus call, at least one.
  int left() const;
  // Runs the context until `pending` has its result (the timer's cancellation gives it one too).
  void await(const Pending& pending);
  // The sentence for `error` after `what`; a cancellation by the timer and a call's own time-out
  // both read as `silent` not answering within the bound.
  Status refusal(std::string what, Error error, std::string_view silent = "the session bus") const;

 private:
  struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
  };
  struct SourceDestroy {
    void operator()(GSource* source) const {
      g_source_destroy(source);
      g_source_unref(source);
    }
  };
  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
  std::unique_ptr<GSource, SourceDestroy> timer_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds wait_;
};

// A connection of its own to the session bus for one desktop service, greeted here under the bound.
class ServiceConnection {
 public:
  // `service` is the bus name; `serviceWords` names it in sentences ("the keyring").
  ServiceConnection(std::chrono::milliseconds wait, std::string service, std::string serviceWords);
  ~ServiceConnection();
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;

  Status connect();
  // The answer of `method`, of `replyType`; `refused` is the sentence's start when the call fails.
  // A service nobody owns is "there is no SERVICE-WORDS (nothing on the session bus owns NAME)";
  // a call to the service that is not answered in time names `silentWords`.
  Result<Variant> call(const char* destination, const char* path, const char* interface, const char* method,
                       GVariant* parameters, const char* replyType, const char* refused,
                       std::string_view silentWords = "the session bus");

 private:
  BoundedCalls calls_;  // declared first, so that the connection goes before its context
  Connection connection_;
  std::string service_;
  std::string serviceWords_;
};

}  // namespace tessary::session_bus
