// tessary-upload-worker: reads one WorkerInput from standard input, performs the run and writes
// its progress and result lines to standard output. Exit status 0 after every run, 1 when the
// input does not decode. The engine is prepared while the input is still to come. No environment, nothing on standard
// error but one note when standard input is a terminal (a person, never a host); one argument, --version or --help
// alone, prints the version or the help instead, and any other arguments are ignored.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tessary/protocol/messages.h>
#include "base/version.h"
#include "base/write_all.h"
#include "script_host/run_until_settled.h"
#include "worker/output_channel.h"
#include "worker/progress.h"
#include "worker/termination_signals.h"

namespace {

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;
// Reserved up front and touched only where reads fill it, so that a screenshot of tens of
// megabytes never grows the buffer by copying, and a small input costs little.
constexpr std::size_t kInitialInputCapacity = 64 << 20;
// The buffer is made readable a step at a time (a string's new bytes are zeroed before a read
// overwrites them): steps that double from a few pages, so that a small input touches little, up
// to a size that stays in the cache between the zeroing and the read.
constexpr std::size_t kFirstReadBytes = 16 * 1024;
constexpr std::size_t kMostReadBytes = 256 * 1024;

constexpr std::string_view kHelp =
    "usage: tessary-upload-worker < INPUT.json\n"
    "\n"
    "Performs one upload for a host application, then ends. The host writes one WorkerInput JSON\n"
    "document (the upload script, and the file or screenshot to upload) to standard input and closes\n"
    "it; the worker runs the script and writes progress lines and one result line, as JSON, to\n"
    "standard output. Hosts start it with no arguments.\n"
    "\n"
    "  --version    print the version\n"
    "  --help       show this text\n"
    "\n"
    "The protocol is described in docs/protocol.md, and the client library for C++ hosts in\n"
    "docs/embedding.md, in the project's source. To try an upload script by hand, use\n"
    "tessary-upload SCRIPT.js FILE.\n";

// Said on standard error to a person who started the worker on a terminal, where it would
// otherwise wait without a word.
constexpr std::string_view kTerminalNote =
    "tessary-upload-worker: reading one WorkerInput JSON document from standard input, up to its end "
    "(Ctrl-D); --help says more\n";

// Reads standard input to its end, leaving at least kDecodePadding bytes of spare capacity so that
// the document is parsed where it lies. None when reading or allocation fails.
std::optional<std::string> readStandardInput() {
  try {
    std::string input;
    input.reserve(kInitialInputCapacity);
    std::size_t filled = 0;
    for (;;) {
      if (filled == input.size()) {
        const std::size_t step = std::clamp(filled, kFirstReadBytes, kMostReadBytes);
        if (input.capacity() - filled < step + tessary::kDecodePadding) {
          input.reserve(input.capacity() * 2);
        }
        input.resize(filled + step);
      }
      const ssize_t got = ::read(kStandardInput, input.data() + filled, input.size() - filled);
      if (got > 0) {
        filled += static_cast<std::size_t>(got);
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        return std::nullopt;
      }
    }
    input.resize(filled);
    return input;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// How long the worker waits for its input to show before it counts as started ahead of it: a host
// that writes the input right after the start has done so by then, and its worker goes straight on.
constexpr int kInputGraceMilliseconds = 2;

// True when standard input has shown nothing to read (nor its end) within the grace: the host
// started the worker ahead of its input.
bool inputStillToCome() {
  pollfd input{kStandardInput, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&input, 1, kInputGraceMilliseconds)) < 0 && errno == EINTR) {
  }
  return ready == 0;
}

// Descriptors 0, 1 and 2 open, on /dev/null where the host left one closed: otherwise the next
// file or socket opened would take its number, and whatever is written to standard output or
// standard error would go into it (open always returns the lowest free number).
void openClosedStandardDescriptors() {
  for (;;) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
      return;
    }
    if (null > kStandardError) {
      ::close(null);
      return;
    }
  }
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

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    const std::string line = "tessary-upload-worker " + std::string(tessary::kVersion) + "\n";
    return tessary::writeAll(1, line) ? 1 : 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    return tessary::writeAll(1, kHelp) ? 1 : 0;
  }
  // A host that closes its end early must not kill the worker in the middle of a run.
  ::signal(SIGPIPE, SIG_IGN);
  openClosedStandardDescriptors();
  if (::isatty(kStandardInput)) tessary::writeAll(kStandardError, kTerminalNote);
  silenceStandardError();

  // The engine is made before the input is read, so that a host that starts the worker ahead of its
  // input (as a capture begins) finds it ready when the input comes. Only then, with time to spare,
  // is the rest prepared too; a worker whose input is already there does what it always did.
  tessary::PreparedEngine engine = tessary::prepareEngine(inputStillToCome());

  tessary::OutputChannel output(kStandardOutput);
  std::optional<tessary::WorkerInput> input;
  if (std::optional<std::string> document = readStandardInput()) {
    input = tessary::decodeOwnedWorkerInput(std::move(*document));
  }
  if (!input) {
    output.emitResult(
        tessary::WorkerOutput::failure(tessary::ErrorKind::runtimeError, "Worker received malformed input."));
    ::_exit(1);
  }
  tessary::installTerminationSignalHandlers();
  tessary::ProgressReporter progress(output, tessary::monotonicSeconds);
  const auto trace = [&output](const tessary::TraceEvent& event) {
    output.emitMessage(tessary::WorkerMessage::traceOf(event));
  };
  const auto resume = [&output](const std::map<std::string, std::string>& remembered) {
    output.emitMessage(tessary::WorkerMessage::resumeOf(remembered));
  };
  output.emitResult(tessary::runUntilSettled(
      std::move(*input), [&progress](double fraction) { progress.report(fraction); }, trace, resume,
      std::move(engine)));
  // Other threads may still be winding down after settlement; nothing of theirs is waited for.
  ::_exit(0);
}
