#pragma once

// A desktop notification posted through the freedesktop Notifications interface on the session
// bus. Nothing of the D-Bus library shows here: only tessary-upload links it.

#include <chrono>
#include <string>

#include <tessary/base/status.h>

namespace tessary {

struct DesktopNotification {
  std::string summary;  // a short title, plain text
  std::string body;     // plain text; escaped for a service that reads markup
};

// Posts `notification` as tessary-upload, waiting at most `wait` for the bus and the service
// together. On failure (no session bus, nothing owns the service's name, no answer in time) an
// ioError whose sentence says which; nothing is shown then. Call from one thread at a time; a
// library thread may remain afterwards, with the signal mask of the calling thread.
Status postDesktopNotification(const DesktopNotification& notification, std::chrono::milliseconds wait);

}  // namespace tessary
