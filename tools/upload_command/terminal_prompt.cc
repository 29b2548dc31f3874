#include "upload_command/terminal_prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/terminal_text.h"
#include "upload_command/interrupt_signals.h"

namespace tessary {

namespace {

// The terminal's echo turned off (a line feed still shown) until this goes.
class EchoOff {
 public:
  EchoOff() : saved_(), off_(tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!off_) return;
    termios silent = saved_;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    silent.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  void restore() {
    if (off_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    off_ = false;
  }

 private:
  termios saved_;
  bool off_;
};

}  // namespace

std::optional<std::string> readLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<std::string> ask(const DeclaredSetting& setting) {
  InterruptSignals signals;
  signals.watch();
  // Echo goes off before the prompt shows, as turning it off drops what was typed but not yet read:
  // an answer typed as soon as the prompt appears is kept.
  std::optional<EchoOff> echoOff;
  if (setting.secret) echoOff.emplace();
  std::string prompt = setting.name + (setting.description.empty() ? "" : " — " + setting.description) + ": ";
  std::fputs(terminalSafeText(prompt).c_str(), stderr);
  std::fflush(stderr);
  std::string line;
  for (;;) {
    pollfd ready[] = {{STDIN_FILENO, POLLIN, 0}, {signals.descriptor(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) return std::nullopt;
    if (signals.take()) {
      if (echoOff) echoOff->restore();
      std::fputc('\n', stderr);
      signals.endByReceivedSignal();
    }
    if (!(ready[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[256];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    line.append(buffer, static_cast<std::size_t>(n));
    if (const std::size_t end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

}  // namespace tessary
