#pragma once

// A program run on a pseudo-terminal (forkpty), as a person runs it in a terminal window: the test
// reads what the terminal shows and types into it.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tessary::testing {

class TerminalProcess {
 public:
  // Starts `program` with `arguments` and exactly the environment `environment` (NAME=VALUE).
  TerminalProcess(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment) {
    std::vector<const char*> argv = {program.c_str()};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    std::vector<const char*> envp;
    for (const std::string& entry : environment) envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    child_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (child_ == 0) {
      execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
      _exit(127);
    }
  }
  ~TerminalProcess() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      wait();
    }
  }
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  bool started() const { return child_ > 0; }

  // Reads what the terminal shows until `until` has appeared, the child closes the terminal, or
  // nothing comes for ten seconds; returns whether `until` appeared.
  bool readUntil(const std::string& until) {
    pollfd ready{terminal_, POLLIN, 0};
    char buffer[512];
    while (!contains(until) && ::poll(&ready, 1, 10000) > 0) {
      const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
      if (n <= 0) break;
      shown_.append(buffer, static_cast<std::size_t>(n));
    }
    return contains(until);
  }

  // Types `text` into the terminal.
  bool type(const std::string& text) {
    return ::write(terminal_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Reads to the end of what the child shows, reaps it and returns its wait status.
  int wait() {
    readUntil(std::string(1, '\0'));  // no program shows a NUL: read to the end
    int status = -1;
    if (child_ > 0 && waitpid(child_, &status, 0) == child_) child_ = -1;
    termios modes{};
    if (terminal_ >= 0 && tcgetattr(terminal_, &modes) == 0) echoesAtEnd_ = (modes.c_lflag & ECHO) != 0;
    if (terminal_ >= 0) ::close(terminal_);
    terminal_ = -1;
    return status;
  }

  const std::string& shown() const { return shown_; }
  // Whether the terminal echoed what is typed as the child left it; known once wait() returned.
  bool echoesAtEnd() const { return echoesAtEnd_; }

 private:
  bool contains(const std::string& text) const { return shown_.find(text) != std::string::npos; }

  pid_t child_ = -1;
  int terminal_ = -1;
  std::string shown_;
  bool echoesAtEnd_ = false;
};

}  // namespace tessary::testing
