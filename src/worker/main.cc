// tessary-upload-worker: reads one WorkerInput from standard input, performs the run and writes
// its progress and result lines to standard output. Exit status 0 after every run, 1 when the
// input does not decode. No arguments, no environment, nothing on standard error.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "script/run_worker.h"
#include "worker/messages.h"
#include "worker/output_channel.h"
#include "worker/progress.h"
#include "worker/termination_signals.h"

namespace {

constexpr int kStandardInput = 0;
constexpr int kStandardError = 2;
// Only the pages that a read fills are touched, so a small input costs little.
constexpr std::size_t kInitialInputCapacity = 1 << 20;
constexpr std::size_t kLeastReadBytes = 64 * 1024;

struct FreeDeleter {
  void operator()(char* bytes) const { std::free(bytes); }
};

// All of standard input, followed by at least kDecodePadding spare bytes so that it is parsed
// where it lies.
struct InputBytes {
  std::unique_ptr<char, FreeDeleter> data;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

// Reads standard input to its end into one buffer grown with realloc, which moves a large buffer
// by remapping its pages rather than copying them. None when reading or allocation fails.
std::optional<InputBytes> readStandardInput() {
  InputBytes input;
  input.data.reset(static_cast<char*>(std::malloc(kInitialInputCapacity)));
  input.capacity = kInitialInputCapacity;
  if (!input.data) {
    return std::nullopt;
  }
  for (;;) {
    if (input.capacity - input.size < kLeastReadBytes) {
      char* grown = static_cast<char*>(std::realloc(input.data.get(), input.capacity * 2));
      if (grown == nullptr) {
        return std::nullopt;
      }
      input.data.release();
      input.data.reset(grown);
      input.capacity *= 2;
    }
    const ssize_t got = ::read(kStandardInput, input.data.get() + input.size, input.capacity - input.size);
    if (got > 0) {
      input.size += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  static_assert(kLeastReadBytes >= tessary::kDecodePadding);
  return input;
}

// Whatever the engine or a library might print to standard error goes nowhere.
void silenceStandardError() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, kStandardError);
    ::close(null);
  }
}

}  // namespace

int main() {
  // A host that closes its end early must not kill the worker in the middle of a run.
  ::signal(SIGPIPE, SIG_IGN);
  silenceStandardError();

  std::optional<tessary::WorkerInput> input;
  if (std::optional<InputBytes> document = readStandardInput()) {
    input = tessary::decodeWorkerInput(std::string_view(document->data.get(), document->size),
                                       document->capacity - document->size);
  }
  if (!input) {
    tessary::emitResult(tessary::WorkerOutput{std::nullopt, "runtimeError", "Worker received malformed input.", {}});
    ::_exit(1);
  }
  tessary::installTerminationSignalHandlers();
  tessary::WorkerOutput output = tessary::runWorker(*input, tessary::reportProgress);
  tessary::emitResult(output);
  // Other threads may still be winding down after settlement; nothing of theirs is waited for.
  ::_exit(0);
}
