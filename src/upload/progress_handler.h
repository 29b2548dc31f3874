#pragma once

#include <functional>

namespace tessary {

// Receives the fraction of an upload sent so far. Called from the upload transport's threads.
using ProgressHandler = std::function<void(double fraction)>;

}  // namespace tessary
