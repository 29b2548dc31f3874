/*
 * Runs a child process to its end under a deadline and turns the output of a worker into typed
 * records. runProcess steps the child until it has ended, killing it when time runs out, and
 * returns its output and how it ended. readWorkerRun then splits standard output into lines,
 * decodes each and sorts it by message type, and reply() parses the JSON array held in the url of
 * the last result.
 */
#include "support/worker_process.h"

#include <signal.h>

#include <simdjson.h>

#include <algorithm>
#include <utility>

#include <tessary/client/child_process.h>
#include <tessary/protocol/messages.h>

namespace tessary::testing {

// Empty lines are kept: "a\n\nb" gives "a" and "", and the unfinished "b" is dropped.
std::vector<std::string> ProcessResult::lines() const {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end; (end = standardOutput.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(standardOutput.substr(start, end - start));
  }
  return result;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, std::chrono::milliseconds timeout,
                         const std::vector<std::string>& environment, const std::function<void(int processId)>& started,
                         std::optional<std::size_t> closeOutputAfter) {
  ProcessResult result;
  const auto begun = std::chrono::steady_clock::now();
  ChildProcessOptions options;
  options.arguments = arguments;
  options.environment = environment;
  options.input = input;
  options.errors = ErrorStream::capture;
  auto start = ChildProcess::start(program, std::move(options));
  // A failed start is reported through standardError alone: exitStatus stays -1, signal 0 and
  // timedOut false.
  if (!start.ok()) {
    result.standardError = "spawn failed: " + start.status().message();
    return result;
  }
  ChildProcess& process = **start;
  if (started) started(process.id());
  // An absent value does not equal 0, so this runs for an explicit 0 and comes before the first
  // step.
  if (closeOutputAfter == 0u) process.closeOutput();
  const auto deadline = begun + timeout;
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes 1 ms instead of 0; past the deadline the next line
    // passes 0 in place of a negative time.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (process.step(std::max(left, std::chrono::milliseconds(0)))) break;
    if (closeOutputAfter && !process.outputClosed() && process.output().size() >= *closeOutputAfter) {
      process.closeOutput();
    }
    // The loop goes on after the kill until step reports the end, which process.end() below relies
    // on; timedOut keeps the signal from being sent twice.
    if (!result.timedOut && std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      process.signal(SIGKILL);
    }
  }
  result.standardOutput = std::move(process.output());
  result.standardError = std::move(process.errors());
  // Kept apart, so that a test of a signal can tell an end by the signal from an exit with 128 + N.
  result.exitStatus = process.end()->exitCode;
  result.signal = process.end()->signal;
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  return result;
}

// For example, [null,200,"ok",3] gives no error, status 200, body "ok" and argumentCount 3. A
// first item that is not a string counts as no error, while a wrong type in the other three gives
// no reply at all.
std::optional<CallbackReply> WorkerRun::reply() const {
  if (!result || !result->url) return std::nullopt;
  simdjson::dom::parser parser;
  simdjson::dom::array items;
  if (parser.parse(*result->url).get(items) != simdjson::SUCCESS || items.size() != 4) return std::nullopt;
  CallbackReply reply;
  std::string_view text;
  if (items.at(0).get(text) == simdjson::SUCCESS) reply.error = std::string(text);
  if (items.at(1).get(reply.status) != simdjson::SUCCESS || items.at(2).get(text) != simdjson::SUCCESS ||
      items.at(3).get(reply.argumentCount) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  reply.body = std::string(text);
  return reply;
}

WorkerRun readWorkerRun(ProcessResult process) {
  WorkerRun run;
  run.process = std::move(process);
  const std::vector<std::string> lines = run.process.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<WorkerMessage> message = decodeWorkerMessage(lines[i]);
    // The type alone is not enough: a progress line without a fraction, or one that also carries a
    // result, falls through to undecodedLines.
    if (message && message->type == kProgressMessageType && message->fraction && !message->result) {
      run.fractions.push_back(*message->fraction);
    } else if (message && message->type == kTraceMessageType && message->trace) {
      run.traces.push_back(std::move(*message->trace));
    } else if (message && message->type == kResumeMessageType && message->resume) {
      run.resumes.push_back(std::move(*message->resume));
    } else if (message && message->type == kResultMessageType && message->result && !message->fraction) {
      ++run.resultLines;
      run.resultLast = i + 1 == lines.size();
      run.result = std::move(message->result);
    } else {
      ++run.undecodedLines;
    }
  }
  return run;
}

}  // namespace tessary::testing
