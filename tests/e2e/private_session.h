#pragma once

// A private session bus started by a test, and the services the tests run on it: a real GNOME
// Keyring daemon (the Secret Service) and the tests' notification recorder. Nothing is started for
// a name nobody owns, so a missing service stays missing.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/server_process.h"
#include "support/test_files.h"
#include "support/worker_process.h"

namespace tessary::testing {

// Only what the tests need: no service files, so that nothing is started for a name nobody owns.
inline constexpr char kPrivateBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// dbus-daemon listening on `directory`/bus, its log in `directory`/bus.log; stopped by its process
// id when this ends. address() is empty when it did not start.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& directory) : log_(directory / "bus.log") {
    const std::filesystem::path config = directory / "bus.conf";
    std::ofstream(config) << replaceAll(kPrivateBusConfig, "@SOCKET@", (directory / "bus").string());
    daemon_ = std::make_unique<ServerProcess>(
        "dbus-daemon", std::vector<std::string>{"--config-file=" + config.string(), "--print-address", "--nofork"},
        log_);
    address_ = daemon_->readLine().value_or("");
  }

  const std::string& address() const { return address_; }
  std::string log() const { return readFile(log_); }

 private:
  std::filesystem::path log_;
  std::unique_ptr<ServerProcess> daemon_;
  std::string address_;
};

// gnome-keyring-daemon with its secrets component alone, in `session` (the environment naming the
// bus and the home), unlocking (or first making) the login keyring with a password on its standard
// input when `unlock`. Returns once it owns org.freedesktop.secrets; on failure `errors` says why
// and the result is null.
inline std::unique_ptr<ServerProcess> startKeyringDaemon(const std::filesystem::path& directory,
                                                         const std::vector<std::string>& session, bool unlock,
                                                         std::string& errors) {
  const std::filesystem::path password = directory / "password";
  std::ofstream(password) << "login password";
  std::vector<std::string> arguments = {"-i"};
  arguments.insert(arguments.end(), session.begin(), session.end());
  arguments.insert(arguments.end(), {"/bin/sh", "-c",
                                     std::string("exec gnome-keyring-daemon --foreground --components=secrets ") +
                                         (unlock ? "--unlock " : "") + "<\"$0\"",
                                     unlock ? password.string() : "/dev/null"});
  auto keyring = std::make_unique<ServerProcess>("/usr/bin/env", arguments, directory / "keyring.log");
  const ProcessResult waited = runProcess("gdbus", {"wait", "--session", "--timeout", "20", "org.freedesktop.secrets"},
                                          "", std::chrono::seconds(30), session);
  if (waited.exitStatus != 0) {
    errors = waited.standardError + readFile(directory / "keyring.log");
    return nullptr;
  }
  return keyring;
}

// The tests' notification recorder (`recorder`) on the bus at `address`, answering GetCapabilities
// with `capabilities`; its first line, "ready" once it owns the name, is left for the caller to read.
inline std::unique_ptr<ServerProcess> startNotificationRecorder(const std::string& recorder, const std::string& address,
                                                                const std::vector<std::string>& capabilities,
                                                                const std::filesystem::path& log) {
  std::vector<std::string> arguments = {"DBUS_SESSION_BUS_ADDRESS=" + address, recorder};
  arguments.insert(arguments.end(), capabilities.begin(), capabilities.end());
  return std::make_unique<ServerProcess>("/usr/bin/env", arguments, log);
}

// A unix socket at `path` that takes connections and never answers: a bus that has gone silent.
// Invalid when it cannot be made.
inline UniqueFd silentUnixSocket(const std::filesystem::path& path) {
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  path.string().copy(where.sun_path, sizeof where.sun_path - 1);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return UniqueFd();
  }
  return listener;
}

}  // namespace tessary::testing
