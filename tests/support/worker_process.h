#pragma once

// Runs a program as the host runs the worker: input written to its standard input, which is then
// closed; standard output and standard error collected until it ends. A run of the worker can be
// read back as the host reads it, line by line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tessary/protocol/worker_records.h>

namespace tessary::testing {

struct ProcessResult {
  std::string standardOutput;
  std::string standardError;
  int exitStatus = -1;  // the exit code; -1 when a signal ended the process
  int signal = 0;       // the signal that ended the process; 0 when it exited, even with 128 + N
  bool timedOut = false;
  std::chrono::milliseconds elapsed{0};  // from the start until the process was reaped

  // Standard output split at line feeds; the text after the last line feed is not a line.
  std::vector<std::string> lines() const;
};

// Runs `program` with `arguments` (no environment variables unless given), feeding `input`.
// A process still running after `timeout` is killed and reported with timedOut. `started`, when
// given, receives the process id right after the start, on the calling thread; the process is not
// reaped before runProcess returns, so the id stays valid for signals until then.
// `closeOutputAfter`, when given, closes the reading end of standard output once at least that many
// bytes have arrived (0: right after the start), as a host that stops listening does; standardOutput
// then holds what arrived before. The timeout applies until the process has ended, whichever pipes
// it closed.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                         const std::vector<std::string>& environment = {},
                         const std::function<void(int processId)>& started = {},
                         std::optional<std::size_t> closeOutputAfter = std::nullopt);

// The path of the built worker binary. This and the two runners of the worker below are defined
// only in tessary_e2e_support, which the end-to-end tests link, so that a unit test which starts
// the worker does not link.
std::string workerBinary();

// Runs the built worker binary with the given standard input.
ProcessResult runWorker(const std::string& input, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// What a test script's callback was given, as the script reported it: the run's url holding the
// JSON array [error, status, body, arguments.length].
struct CallbackReply {
  std::optional<std::string> error;
  std::int64_t status = -1;
  std::string body;
  std::int64_t argumentCount = 0;
};

// A run of the worker, its standard output read with decodeWorkerMessage. A line counts as
// undecoded unless it decodes to a progress message with a fraction, a trace line, a resume line
// or a result message.
struct WorkerRun {
  ProcessResult process;
  std::optional<WorkerOutput> result;                       // of the last result line
  std::vector<double> fractions;                            // of the progress lines, in order
  std::vector<TraceEvent> traces;                           // of the trace lines, in order
  std::vector<std::map<std::string, std::string>> resumes;  // of the resume lines, in order
  int resultLines = 0;
  int undecodedLines = 0;
  bool resultLast = false;  // the last line is a result line

  // The reply that the script put into the result's url; none when it holds no such array.
  std::optional<CallbackReply> reply() const;
};

// Reads what the worker wrote in `process`.
WorkerRun readWorkerRun(ProcessResult process);

// Runs the built worker binary with the given standard input and reads what it wrote.
WorkerRun runAndReadWorker(const std::string& input, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tessary::testing
