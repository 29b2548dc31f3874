#include "support/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "messages/messages.h"

#ifndef TESSARY_WORKER_BINARY
#error "TESSARY_WORKER_BINARY must name the worker binary"
#endif

namespace tessary::testing {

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
                         const std::vector<std::string>& environment,
                         const std::function<void(int processId)>& started,
                         std::optional<std::size_t> closeOutputAfter) {
  ProcessResult result;
  const auto begun = std::chrono::steady_clock::now();
  // A program that ends before reading all its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& variable : environment) {
    envp.push_back(const_cast<char*>(variable.c_str()));
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    result.standardError = std::string("spawn failed: ") + std::strerror(spawned);
    return result;
  }

  if (started) {
    started(pid);
  }
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  int inFd = inPipe[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  if (closeOutputAfter == 0u) {
    close(outFd);
    outFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  // Input is written to its end even when the program has closed both outputs early.
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int count = 0;
    if (outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[count++] = {inFd, POLLOUT, 0};
    if (poll(fds, count, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t n = write(inFd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (fds[i].fd == outFd ? result.standardOutput : result.standardError).append(buffer, static_cast<std::size_t>(n));
        if (fds[i].fd == outFd && closeOutputAfter && result.standardOutput.size() >= *closeOutputAfter) {
          close(outFd);
          outFd = -1;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) close(fd);
  }
  // A program may close its outputs and go on running: the deadline still holds.
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) return result;
    if (ended == 0 && std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
    } else if (ended == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
  return result;
}

ProcessResult runWorker(const std::string& input, std::chrono::milliseconds timeout) {
  return runProcess(TESSARY_WORKER_BINARY, {}, input, timeout);
}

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
    if (message && message->type == kProgressMessageType && message->fraction && !message->result) {
      run.fractions.push_back(*message->fraction);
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

WorkerRun runAndReadWorker(const std::string& input, std::chrono::milliseconds timeout) {
  return readWorkerRun(runWorker(input, timeout));
}

}  // namespace tessary::testing
