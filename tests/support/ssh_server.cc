#include "support/ssh_server.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <tessary/client/child_process.h>
#include "support/process_probes.h"
#include "support/test_files.h"

namespace tessary::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kSshd[] = "/usr/sbin/sshd";

// Runs `program` to its end; its standard output, or std::runtime_error with its errors.
std::string runToEnd(const std::string& program, std::vector<std::string> arguments) {
  ChildProcessOptions options;
  options.arguments = std::move(arguments);
  options.errors = ErrorStream::capture;
  auto started = ChildProcess::start(program, std::move(options));
  if (!started.ok()) throw std::runtime_error("cannot start " + program + ": " + started.status().message());
  auto& process = *started.value();
  const ProcessEnd& end = process.wait();
  if (end.exitCode != 0) throw std::runtime_error(program + " " + end.description() + ": " + process.errors());
  return process.output();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A copy of /etc/shadow with root's password hash made from `password`.
void writeShadowWithRootPassword(const fs::path& to, const std::string& password) {
  const std::string hash = trimmed(runToEnd("/usr/bin/openssl", {"passwd", "-6", password}));
  std::ifstream in("/etc/shadow");
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("root:")) {
      line = "root:" + hash + line.substr(line.find(':', 5));
    }
    out << line << "\n";
  }
  std::ofstream(to) << out.str();
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

SshKeyPair makeSshKey(const fs::path& directory, const std::string& name, const std::string& type,
                      const std::string& passphrase) {
  SshKeyPair pair;
  pair.privateKey = directory / name;
  pair.publicKey = directory / (name + ".pub");
  std::vector<std::string> arguments{"-q", "-t", type, "-N", passphrase, "-C", name, "-f", pair.privateKey.string()};
  if (type == "rsa") arguments.insert(arguments.end(), {"-b", "2048"});
  runToEnd("/usr/bin/ssh-keygen", arguments);
  pair.publicLine = trimmed(readFile(pair.publicKey));
  std::istringstream listed(runToEnd("/usr/bin/ssh-keygen", {"-l", "-E", "sha256", "-f", pair.publicKey.string()}));
  std::string bits;
  listed >> bits >> pair.fingerprint;
  return pair;
}

std::string currentUserName() {
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr ? entry->pw_name : "root";
}

SshServer::SshServer(const fs::path& directory, Options options) : directory_(directory) {
  fs::create_directories(directory);
  // sshd started as root wants its privilege separation directory, which the system's service
  // would make at boot.
  if (geteuid() == 0) fs::create_directories("/run/sshd");
  const std::string dir = directory.string();
  const int port = unusedLoopbackPort();
  std::string config = "Port " + std::to_string(port) +
                       "\nListenAddress 127.0.0.1\n"
                       "AuthorizedKeysFile " +
                       dir +
                       "/authorized_keys\n"
                       // The scratch directory is not the home directory sshd expects to check.
                       "StrictModes no\n"
                       "PidFile none\n"
                       "UsePAM no\n"
                       "Subsystem sftp internal-sftp\n"
                       "LogLevel VERBOSE\n";
  config += options.rootPassword ? "PermitRootLogin yes\nPasswordAuthentication yes\n"
                                 : "PermitRootLogin prohibit-password\nPasswordAuthentication no\n";
  config += "KbdInteractiveAuthentication no\n";
  for (const std::string& type : options.hostKeyTypes) {
    hostKeys_.push_back(makeSshKey(directory, "host_" + type, type));
    config += "HostKey " + hostKeys_.back().privateKey.string() + "\n";
  }
  std::string authorized;
  for (const SshKeyPair& key : options.authorizedKeys) authorized += key.publicLine + "\n";
  std::ofstream(directory / "authorized_keys") << authorized;
  std::ofstream(directory / "sshd_config") << config;

  std::string program = kSshd;
  std::vector<std::string> arguments{"-D", "-e", "-f", dir + "/sshd_config"};
  if (options.rootPassword) {
    writeShadowWithRootPassword(directory / "shadow", *options.rootPassword);
    program = "/usr/bin/unshare";
    arguments = {"--mount",
                 "--propagation",
                 "private",
                 "--",
                 "/bin/sh",
                 "-c",
                 "mount --bind " + dir + "/shadow /etc/shadow && exec " + kSshd + " -D -e -f " + dir + "/sshd_config"};
  }
  server_ = std::make_unique<ServerProcess>(program, arguments, directory / "sshd.log");
  if (acceptsConnections(port)) port_ = port;
}

int SshServer::killSessions() {
  // The parent of each process, from /proc/PID/stat ("PID (NAME) STATE PPID ..."; NAME may hold spaces).
  std::vector<std::pair<pid_t, pid_t>> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    parents.emplace_back(std::stoi(name), parent);
  }
  std::vector<pid_t> sessions{server_->id()};
  for (std::size_t next = 0; next < sessions.size(); ++next) {
    for (const auto& [process, parent] : parents) {
      if (parent == sessions[next]) sessions.push_back(process);
    }
  }
  int killed = 0;
  for (std::size_t i = 1; i < sessions.size(); ++i) killed += ::kill(sessions[i], SIGKILL) == 0 ? 1 : 0;
  return killed;
}

std::string SshServer::log() const { return readFile(directory_ / "sshd.log"); }

std::string SshServer::knownHostsLine() const {
  std::istringstream words(hostKey().publicLine);
  std::string type, key;
  words >> type >> key;
  return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
}

SshAgent::SshAgent(const fs::path& directory, const std::vector<SshKeyPair>& keys) {
  fs::create_directories(directory);
  socket_ = (directory / "agent.socket").string();
  agent_ = std::make_unique<ServerProcess>("/usr/bin/ssh-agent", std::vector<std::string>{"-D", "-a", socket_},
                                           directory / "agent.log");
  if (!eventually([&] { return fs::exists(socket_); }, std::chrono::seconds(20))) {
    throw std::runtime_error("ssh-agent made no socket: " + readFile(directory / "agent.log"));
  }
  for (const SshKeyPair& key : keys) {
    ChildProcessOptions options;
    options.arguments = {"-q", key.privateKey.string()};
    options.environment = std::vector<std::string>{"SSH_AUTH_SOCK=" + socket_};
    options.errors = ErrorStream::capture;
    auto started = ChildProcess::start("/usr/bin/ssh-add", std::move(options));
    if (!started.ok() || started.value()->wait().exitCode != 0) {
      throw std::runtime_error("ssh-add could not add " + key.privateKey.string());
    }
  }
}

}  // namespace tessary::testing
