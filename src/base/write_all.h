#pragma once

// The one loop that writes a whole buffer to a file descriptor.

#include <string_view>
#include <system_error>

namespace tessary {

// Writes all of `bytes` to `fd`, continuing after a partial or interrupted write and waiting while
// a non-blocking descriptor is full. On failure returns the error (ENOSPC for a write that wrote
// nothing) and the rest is dropped; an empty error_code on success. Safe from any thread.
std::error_code writeAll(int fd, std::string_view bytes);

}  // namespace tessary
