// tessary-bench: measures the release worker side by side with reference programs in one run and
// prints a table of ratios (medians of paired runs, with min and max) beside the goals.
//
// Every measured run is a fresh process, timed from spawn to exit, with its peak resident memory
// from wait4. Runs of the two sides alternate (ours first, then theirs first) so that drift on the
// machine falls on both. Every run's answer is checked, so a broken run cannot pass for a fast one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <tessary/client/child_process.h>
#include <tessary/client/upload_job.h>
#include <tessary/protocol/messages.h>
#include "base/base64.h"
#include "base/write_all.h"
#include "sxcu/sxcu_conversion.h"

extern char** environ;

namespace tessary::bench {
namespace {

namespace fs = std::filesystem;

struct Settings {
  std::string worker;
  std::string bareContext;
  // JavaScriptCore and libcurl ready, then one GET of the URL its input names, for the rows of a
  // worker started ahead of its input.
  std::string bareRequest;
  std::string sink;
  std::string nodeScript;
  // A worker of the previous build, for the rows that show the trace costs nothing when it is off;
  // empty: those rows are left out.
  std::string previousWorker;
  std::string demoHost;
  // tessary-upload, for the rows of its screenshot from standard input; empty: they are left out.
  std::string uploadCommand;
  // s3.js and the S3-compatible server of the destinations' tests (node), for the row against the
  // AWS command line; empty, or no `aws` on PATH: that row is left out.
  std::string s3Script;
  std::string s3Server;
  // sftp.js, for the rows against curl and sftp to an OpenSSH server started here; empty, or no
  // sshd: they are left out.
  std::string sftpScript;
  // tessary-bench-shaping, for the rows of what is done to an image before it goes; empty, or no
  // exiftool or vips: they are left out.
  std::string shaping;
  std::size_t pipedScreenshotBytes = 300'000'000;
  std::uint64_t largeFileBytes = 1ull << 30;
  // The larger upload of the history's rows, to the demo host (which writes it to disk).
  std::uint64_t historyLargeFileBytes = 256ull << 20;
  // The demo host's script as the build joins it, for those rows; empty: they are left out.
  std::string demoHostScript;
  int startupRuns = 21;
  int uploadRuns = 7;
  int screenshotRuns = 7;
  int requestRuns = 11;
  int historyRuns = 15;
  // The sizes of the histories listed and searched, in entries.
  std::vector<std::size_t> historyEntries = {10'000, 100'000, 1'000'000};
  int aheadRuns = 21;
  // How long after its start a worker started ahead is given its input.
  std::chrono::milliseconds aheadDelay{200};
  int concurrentUploads = 50;
  std::uint64_t concurrentUploadBytes = 20ull << 20;
};

constexpr std::uint64_t kSmallFileBytes = 1ull << 20;
constexpr std::uint64_t kSxcuUploadBytes = 16 << 10;
constexpr std::size_t kScreenshotBase64Bytes = 20'000'000;
constexpr std::uint64_t kHistorySmallFileBytes = 4ull << 20;

// One finished process.
struct Measurement {
  double seconds = 0;
  double peakRssMiB = 0;
  int exitStatus = -1;
  std::string output;
  std::string errors;
};

// Removes the directory and everything in it when dropped.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "tessary-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs `argv` with `options` (its arguments and standard error set here) and returns what it printed.
Measurement measure(const std::vector<std::string>& argv, ChildProcessOptions options) {
  options.arguments.assign(argv.begin() + 1, argv.end());
  options.errors = ErrorStream::capture;
  Measurement measurement;
  const auto start = std::chrono::steady_clock::now();
  auto started = ChildProcess::start(argv[0], std::move(options));
  if (!started.ok()) {
    measurement.errors = "cannot start " + argv[0] + ": " + started.status().message();
    return measurement;
  }
  const ProcessEnd& end = (*started)->wait();
  measurement.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measurement.peakRssMiB = static_cast<double>(end.peakResidentKiB) / 1024.0;
  measurement.exitStatus = end.shellStatus();
  measurement.output = std::move((*started)->output());
  measurement.errors = std::move((*started)->errors());
  return measurement;
}

// Runs `argv` with standard input from `inputPath` (or /dev/null) and returns what it printed.
Measurement run(const std::vector<std::string>& argv, const std::string& inputPath = "") {
  ChildProcessOptions options;
  options.inputPath = inputPath.empty() ? "/dev/null" : inputPath;
  return measure(argv, std::move(options));
}

// Runs `argv` with `input` written into a pipe on its standard input, as a capture command would.
Measurement runPiped(const std::vector<std::string>& argv, std::string input) {
  ChildProcessOptions options;
  options.input = std::move(input);
  return measure(argv, std::move(options));
}

// A program started by hand with posix_spawn, its standard input and output on pipes of ours,
// without the client library: the reference for what starting through it costs.
struct StartedByHand {
  pid_t pid = -1;
  bool started = false;
  int input = -1;   // the writing end of its standard input
  int output = -1;  // the reading end of its standard output
};

StartedByHand startByHand(const std::string& program) {
  StartedByHand process;
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return process;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return process;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  process.started = posix_spawn(&process.pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  close(outPipe[1]);
  process.input = inPipe[1];
  process.output = outPipe[0];
  return process;
}

// Writes `input` whole and closes the program's standard input.
void giveInput(StartedByHand& process, const std::string& input) {
  if (process.started) writeAll(process.input, input);
  close(process.input);
  process.input = -1;
}

// Reads the program's output to its end into `measurement`, reaps it and sets the exit status.
void endByHand(StartedByHand& process, Measurement& measurement) {
  char buffer[65536];
  for (ssize_t got; (got = read(process.output, buffer, sizeof buffer)) > 0;) {
    measurement.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(process.output);
  int status = 0;
  while (process.started && waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
  }
  measurement.exitStatus = !process.started ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The worker started by hand: input written whole, output read to its end, the process reaped.
Measurement runWorkerByHand(const std::string& worker, const std::string& input) {
  Measurement measurement;
  const auto start = std::chrono::steady_clock::now();
  StartedByHand process = startByHand(worker);
  if (process.input < 0) return measurement;
  giveInput(process, input);
  endByHand(process, measurement);
  measurement.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return measurement;
}

// The same run through the client library's runUpload.
Measurement runWorkerThroughClient(const std::string& worker, const WorkerInput& input) {
  Measurement measurement;
  UploadOptions options;
  options.workerPath = worker;
  const auto start = std::chrono::steady_clock::now();
  const UploadResult result = runUpload(input, std::move(options));
  measurement.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measurement.exitStatus = result.workerEnd ? result.workerEnd->shellStatus() : -1;
  if (result.output) measurement.output = encodeWorkerMessage(WorkerMessage::resultOf(*result.output)).value_or("");
  measurement.errors = result.failure;
  return measurement;
}

// A program started ahead of its input: spawned, given its input `delay` later and its input closed.
// Measured from that close to the head of its first request arriving at `listener` (answered with
// an empty 200, the connection closed), and to its end.
struct AheadRun {
  double toRequest = 0;  // seconds; 0 when the program made no request
  Measurement run;       // `seconds`: from the close to the end
};

AheadRun runStartedAhead(const std::string& program, const std::string& input, std::chrono::milliseconds delay,
                         int listener) {
  AheadRun ahead;
  Measurement& measurement = ahead.run;
  StartedByHand process = startByHand(program);
  if (process.input < 0) return ahead;
  std::this_thread::sleep_for(delay);
  giveInput(process, input);
  const auto closed = std::chrono::steady_clock::now();
  if (listener >= 0) {
    pollfd waiting{listener, POLLIN, 0};
    if (process.started && poll(&waiting, 1, 10000) == 1) {
      const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::string head;
      char buffer[4096];
      for (ssize_t got;
           head.find("\r\n\r\n") == std::string::npos && (got = recv(connection, buffer, sizeof buffer, 0)) > 0;) {
        head.append(buffer, static_cast<std::size_t>(got));
      }
      ahead.toRequest = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
      const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(connection);
    }
  }
  endByHand(process, measurement);
  measurement.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
  return measurement.exitStatus == 0 ? ahead : AheadRun{0, measurement};
}

// A run that went wrong ends the benchmark; thrown so that the sink and the temporary files are
// cleaned up on the way out.
struct BenchFailure {
  std::string description;
};

[[noreturn]] void fail(const std::string& what, const Measurement& measurement) {
  throw BenchFailure{what + " (exit status " + std::to_string(measurement.exitStatus) + ")\nstandard output: " +
                     measurement.output.substr(0, 2000) + "\nstandard error: " + measurement.errors.substr(0, 2000)};
}

// The URL of the worker's result line; fails the benchmark on anything else.
std::string workerUrl(const Measurement& measurement) {
  std::string lastLine = measurement.output;
  if (!lastLine.empty() && lastLine.back() == '\n') lastLine.pop_back();
  lastLine = lastLine.substr(lastLine.rfind('\n') == std::string::npos ? 0 : lastLine.rfind('\n') + 1);
  auto message = decodeWorkerMessage(lastLine);
  if (measurement.exitStatus != 0 || !message || !message->result || !message->result->url) {
    fail("the worker's run failed", measurement);
  }
  return *message->result->url;
}

void expectEqual(const std::string& actual, const std::string& expected, const Measurement& measurement,
                 const std::string& what) {
  if (actual != expected) fail(what + ": got " + actual + ", expected " + expected, measurement);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Series {
  std::vector<double> values;
  double med() const { return median(values); }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
};

struct Paired {
  Series ours;
  Series theirs;
  Series ratios;
  std::vector<Measurement> ourRuns;
};

// Runs both sides `runs` times, alternating which goes first, after one unmeasured run of each.
Paired compare(int runs, const std::function<Measurement()>& ours, const std::function<Measurement()>& theirs) {
  ours();
  theirs();
  Paired paired;
  for (int i = 0; i < runs; ++i) {
    Measurement a, b;
    if (i % 2 == 0) {
      a = ours();
      b = theirs();
    } else {
      b = theirs();
      a = ours();
    }
    paired.ours.values.push_back(a.seconds);
    paired.theirs.values.push_back(b.seconds);
    paired.ratios.values.push_back(a.seconds / b.seconds);
    paired.ourRuns.push_back(std::move(a));
  }
  return paired;
}

struct Row {
  std::string measure;
  std::string ours;
  std::string theirs;
  std::string figure;
  std::string goal;
  std::string verdict;
};

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

std::string milliseconds(const Series& series) { return format("%.1f ms", series.med() * 1000); }

std::string ratioFigure(const Series& ratios) {
  return format("%.3f (%.3f to %.3f)", ratios.med(), ratios.min(), ratios.max());
}

std::string verdict(bool met) { return met ? "met" : "NOT MET"; }

// A socket listening on 127.0.0.1 at a port the system chose, which goes to `port`; -1 on failure.
int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// A connection to 127.0.0.1:`port`, or -1.
int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Sends `request` on a new connection and returns the whole reply, read until the server closes.
std::string httpExchange(int port, const std::string& request) {
  const int fd = connectLoopback(port);
  std::string reply;
  if (fd < 0) return reply;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return reply;
}

// A plain GET on the sink, for its statistics.
std::string sinkGet(int port, const std::string& path) {
  const std::string reply =
      httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

std::uint64_t sinkConnections(int port) {
  std::string stats = sinkGet(port, "/stats");
  return std::strtoull(stats.c_str() + std::strlen("connections="), nullptr, 10);
}

// A server process: started here, stopped when dropped. Its first line of output names its port,
// alone or at the end of its address; nothing after it is read.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& program, std::vector<std::string> arguments = {},
                         ErrorStream errors = ErrorStream::inherit) {
    ChildProcessOptions options;
    options.arguments = std::move(arguments);
    options.errors = errors;
    // For a server that ends at the end of its input (the S3-compatible one under node).
    options.holdInputOpen = true;
    auto started = ChildProcess::start(program, std::move(options));
    if (!started.ok()) throw BenchFailure{program + " did not start"};
    process_ = std::move(started).value();
    std::string& output = process_->output();
    while (output.find('\n') == std::string::npos && !process_->outputClosed() && !process_->ended()) {
      process_->step(std::chrono::milliseconds(-1));
    }
    const std::string line = output.substr(0, output.find('\n'));
    port_ = std::atoi(line.c_str() + (line.rfind(':') == std::string::npos ? 0 : line.rfind(':') + 1));
    process_->closeOutput();
    if (port_ <= 0) throw BenchFailure{program + " did not start"};
  }
  ~ServerProcess() {
    process_->signal(SIGTERM);
    process_->wait();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

void writeFile(const fs::path& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A file of `size` bytes that do not compress, written through so that it sits in the page cache.
void writeLargeFile(const fs::path& path, std::uint64_t size) {
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::ofstream file(path, std::ios::binary);
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    std::uint64_t chunk = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
    file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
    written += chunk;
  }
}

std::string workerInputFor(const std::string& script, const std::optional<fs::path>& file,
                           const std::string& imageBase64 = "", bool trace = false) {
  WorkerInput input;
  input.script = script;
  input.trace = trace;
  input.imageBase64 = imageBase64;
  input.fileName = "screenshot.png";
  if (file) {
    input.file = WorkerFileInfo{file->string(),
                                file->filename().string(),
                                "application/octet-stream",
                                static_cast<std::int64_t>(fs::file_size(*file)),
                                "file",
                                std::nullopt};
  }
  return encodeWorkerInput(input);
}

std::string uploadScript(const std::string& url, const std::string& method, const std::string& options) {
  return "function uploadFile(file) {\n"
         "  return new Promise(function (resolve, reject) {\n"
         "    nativeUploadFile('" +
         url + "', '" + method + "', {}, file.path, " + options +
         ",\n"
         "      function (error, status, body) {\n"
         "        if (error !== null || status !== 200) { reject(error || 'status ' + status); } else { resolve(body); "
         "}\n"
         "      });\n"
         "  });\n"
         "}\n";
}

std::string machineDescription() {
  std::string cpu = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  std::string memory;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (line.rfind("MemTotal:", 0) == 0) {
      memory = format("%.0f GiB", std::strtod(line.c_str() + 9, nullptr) / 1024 / 1024);
      break;
    }
  }
  utsname system{};
  uname(&system);
  return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores, " + memory + " memory, Linux " +
         system.release;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The size of the object stored at `path` on 127.0.0.1:`port`, from a HEAD; 0 when there is none.
std::uint64_t storedSize(int port, const std::string& path) {
  const std::string reply =
      httpExchange(port, "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (!reply.starts_with("HTTP/1.1 200")) return 0;
  const std::size_t field = reply.find("\r\nContent-Length: ");
  return field == std::string::npos ? 0 : std::strtoull(reply.c_str() + field + 18, nullptr, 10);
}

void removeStored(int port, const std::string& path) {
  httpExchange(port, "DELETE " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');) {
    if (!directory.empty() && access((fs::path(directory) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A run of the script at `scriptPath` uploading `file` of `bytes`, its settings left to the caller.
WorkerInput scriptRunOf(const std::string& scriptPath, const fs::path& file, std::uint64_t bytes) {
  WorkerInput input;
  input.script = readText(scriptPath);
  input.file = WorkerFileInfo{file.string(), "large.bin", "application/octet-stream", static_cast<std::int64_t>(bytes),
                              "file",        std::nullopt};
  return input;
}

// s3.js's multipart upload (its default part size and concurrency) against `aws s3 cp` (its own),
// the same file to the same S3-compatible server on 127.0.0.1, alternating. The server (s3rver,
// which stores each part and then copies them into the object) takes most of the time on both
// sides, so the row says whether ours is any slower through it, not how fast S3 would be.
template <typename Progress, typename AddRow>
void compareS3Uploads(const Settings& settings, const fs::path& dir, const fs::path& file, const std::string& sizeName,
                      Progress progress, AddRow addRow) {
  if (!onPath("aws")) {
    progress("no aws on PATH (scripts/setup installs awscli): the row against aws s3 cp is left out");
    return;
  }
  progress(sizeName + " S3 multipart uploads");
  ServerProcess server("node", {settings.s3Server, (dir / "s3").string(), "bench", "S3RVER"});
  const std::string endpoint = server.url("");
  WorkerInput input = scriptRunOf(settings.s3Script, file, settings.largeFileBytes);
  input.settings = std::map<std::string, std::string>{{"endpoint", endpoint},
                                                      {"region", "us-east-1"},
                                                      {"bucket", "bench"},
                                                      {"accessKeyId", "S3RVER"},
                                                      {"secretAccessKey", "S3RVER"}};
  // A --quick file is no larger than the default threshold.
  if (settings.largeFileBytes <= 64ull << 20) (*input.settings)["multipartThreshold"] = "16MiB";
  const fs::path inputPath = dir / "s3.json";
  writeFile(inputPath, encodeWorkerInput(input));
  auto ours = [&] {
    auto m = run({settings.worker}, inputPath.string());
    const std::string url = workerUrl(m);
    if (!url.starts_with(endpoint + "/bench/")) fail("s3.js answered " + url, m);
    const std::string path = url.substr(endpoint.size());
    if (storedSize(server.port(), path) != settings.largeFileBytes) fail("s3.js did not store the whole file", m);
    removeStored(server.port(), path);
    return m;
  };
  // Credentials and the region from the environment alone: no configuration file, no instance
  // metadata service, nothing beyond 127.0.0.1.
  const char* path = std::getenv("PATH");
  ChildProcessOptions awsOptions;
  awsOptions.inputPath = "/dev/null";
  awsOptions.environment = std::vector<std::string>{"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                                    "HOME=" + dir.string(),
                                                    "AWS_ACCESS_KEY_ID=S3RVER",
                                                    "AWS_SECRET_ACCESS_KEY=S3RVER",
                                                    "AWS_DEFAULT_REGION=us-east-1",
                                                    "AWS_CONFIG_FILE=/dev/null",
                                                    "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
                                                    "AWS_EC2_METADATA_DISABLED=true"};
  auto aws = [&] {
    auto m = measure({"aws", "--endpoint-url", endpoint, "s3", "cp", "--no-progress", "--only-show-errors",
                      file.string(), "s3://bench/aws.bin"},
                     awsOptions);
    if (m.exitStatus != 0) fail("aws s3 cp failed", m);
    if (storedSize(server.port(), "/bench/aws.bin") != settings.largeFileBytes) {
      fail("aws s3 cp did not store the whole file", m);
    }
    removeStored(server.port(), "/bench/aws.bin");
    return m;
  };
  Paired uploads = compare(settings.uploadRuns, ours, aws);
  addRow({sizeName + " S3 multipart upload, s3.js / aws s3 cp", milliseconds(uploads.ours),
          milliseconds(uploads.theirs), ratioFigure(uploads.ratios), "at most 1.00",
          verdict(uploads.ratios.med() <= 1.00)});
}

// An OpenSSH server on 127.0.0.1 at a free port, with host and user keys of its own made here and
// `Subsystem sftp internal-sftp`, for the user running the bench; stopped when dropped.
class SshServer {
 public:
  explicit SshServer(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    makeKey(dir / "host_key");
    makeKey(dir / "user_key");
    fs::copy_file(dir / "user_key.pub", dir / "authorized_keys", fs::copy_options::overwrite_existing);
    const int probe = listenLoopback(port_);
    if (probe < 0) throw BenchFailure{"no free port for sshd"};
    close(probe);
    std::string config = "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\n";
    config += "HostKey " + (dir / "host_key").string() + "\n";
    config += "AuthorizedKeysFile " + (dir / "authorized_keys").string() + "\n";
    config += "StrictModes no\nPidFile none\nUsePAM no\nPermitRootLogin prohibit-password\n";
    config += "PasswordAuthentication no\nKbdInteractiveAuthentication no\nSubsystem sftp internal-sftp\n";
    writeFile(dir / "sshd_config", config);
    std::istringstream hostKey(readText(dir / "host_key.pub"));
    std::string type, key;
    hostKey >> type >> key;
    writeFile(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key + "\n");
    // sshd started as root wants the privilege separation directory the system's service makes.
    if (geteuid() == 0) fs::create_directories("/run/sshd");
    ChildProcessOptions options;
    options.arguments = {"-D", "-e", "-f", (dir / "sshd_config").string()};
    options.inputPath = "/dev/null";
    options.errorPath = (dir / "sshd.log").string();
    auto started = ChildProcess::start(kSshd, std::move(options));
    if (!started.ok()) throw BenchFailure{"sshd did not start: " + started.status().message()};
    process_ = std::move(started).value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const int connection = connectLoopback(port_);
      if (connection >= 0) {
        close(connection);
        break;
      }
      if (process_->ended() || std::chrono::steady_clock::now() > deadline) {
        throw BenchFailure{"sshd did not listen: " + readText(dir / "sshd.log")};
      }
      process_->step(std::chrono::milliseconds(20));
    }
  }
  ~SshServer() {
    process_->signal(SIGTERM);
    process_->wait();
  }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  static constexpr char kSshd[] = "/usr/sbin/sshd";
  int port() const { return port_; }
  fs::path userKey() const { return dir_ / "user_key"; }
  fs::path knownHosts() const { return dir_ / "known_hosts"; }

 private:
  static void makeKey(const fs::path& path) {
    auto m = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f", path.string()});
    if (m.exitStatus != 0) fail("ssh-keygen failed", m);
  }

  fs::path dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// sftp.js through the worker against `curl -T sftp://...` and OpenSSH's `sftp -b`, the same file to
// the same server, alternating. sftp.js writes a temporary name and renames it; the others write
// the name at once. All three log in with the same ed25519 key file and check the host key against
// the same known_hosts file; no agent is offered to any.
template <typename Progress, typename AddRow>
void compareSftpUploads(const Settings& settings, const fs::path& dir, const fs::path& file,
                        const std::string& sizeName, Progress progress, AddRow addRow) {
  if (access(SshServer::kSshd, X_OK) != 0 || !onPath("sftp") || !onPath("ssh-keygen")) {
    progress("no OpenSSH server or client (scripts/setup installs them): the SFTP rows are left out");
    return;
  }
  progress(sizeName + " SFTP uploads");
  const fs::path home = dir / "ssh";
  SshServer server(home / "server");
  const fs::path store = home / "store";
  fs::create_directories(store);
  const passwd* user = getpwuid(geteuid());
  const std::string userName = user != nullptr ? user->pw_name : "root";
  // The web address of the directory, which sftp.js only joins to the file's name: never fetched.
  const std::string publicBase = "https://files.invalid/shots/";

  WorkerInput input = scriptRunOf(settings.sftpScript, file, settings.largeFileBytes);
  input.settings = std::map<std::string, std::string>{{"host", "127.0.0.1"},
                                                      {"port", std::to_string(server.port())},
                                                      {"username", userName},
                                                      {"directory", store.string()},
                                                      {"publicBaseURL", publicBase},
                                                      {"privateKeyFile", server.userKey().string()},
                                                      {"knownHostsFile", server.knownHosts().string()}};
  const fs::path inputPath = dir / "sftp.json";
  writeFile(inputPath, encodeWorkerInput(input));

  // Each side's file is checked whole, then removed, so that every run writes a new file.
  auto expectStored = [&](const fs::path& stored, const Measurement& m, const std::string& who) {
    std::error_code error;
    if (fs::file_size(stored, error) != settings.largeFileBytes || error)
      fail(who + " did not store the whole file", m);
    fs::remove(stored, error);
  };
  const char* path = std::getenv("PATH");
  ChildProcessOptions clientOptions;
  clientOptions.inputPath = "/dev/null";
  clientOptions.environment =
      std::vector<std::string>{"PATH=" + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + home.string()};
  auto ours = [&] {
    ChildProcessOptions options = clientOptions;
    options.inputPath = inputPath.string();
    auto m = measure({settings.worker}, std::move(options));
    const std::string url = workerUrl(m);
    if (!url.starts_with(publicBase)) fail("sftp.js answered " + url, m);
    expectStored(store / url.substr(publicBase.size()), m, "sftp.js");
    return m;
  };
  // curl reads the host key from $HOME/.ssh/known_hosts.
  fs::create_directories(home / ".ssh");
  fs::copy_file(server.knownHosts(), home / ".ssh" / "known_hosts", fs::copy_options::overwrite_existing);
  const std::string target = "sftp://" + userName + "@127.0.0.1:" + std::to_string(server.port());
  auto curl = [&] {
    auto m = measure({"curl", "-sS", "--key", server.userKey().string(), "--pubkey", "", "-T", file.string(),
                      target + (store / "curl.bin").string()},
                     clientOptions);
    if (m.exitStatus != 0) fail("curl -T sftp:// failed", m);
    expectStored(store / "curl.bin", m, "curl");
    return m;
  };
  const fs::path batch = home / "batch";
  writeFile(batch, "put " + file.string() + " " + (store / "sftp.bin").string() + "\n");
  auto openSsh = [&] {
    auto m = measure({"sftp", "-q", "-b", batch.string(), "-i", server.userKey().string(), "-o",
                      "UserKnownHostsFile=" + server.knownHosts().string(), "-o", "IdentityAgent=none", "-o",
                      "BatchMode=yes", "-P", std::to_string(server.port()), userName + "@127.0.0.1"},
                     clientOptions);
    if (m.exitStatus != 0) fail("sftp -b failed", m);
    expectStored(store / "sftp.bin", m, "sftp");
    return m;
  };
  Paired againstCurl = compare(settings.uploadRuns, ours, curl);
  addRow({sizeName + " SFTP upload, sftp.js / curl -T sftp://", milliseconds(againstCurl.ours),
          milliseconds(againstCurl.theirs), ratioFigure(againstCurl.ratios), "at most 1.00",
          verdict(againstCurl.ratios.med() <= 1.00)});
  Paired againstOpenSsh = compare(settings.uploadRuns, ours, openSsh);
  addRow({sizeName + " SFTP upload, sftp.js / sftp -b", milliseconds(againstOpenSsh.ours),
          milliseconds(againstOpenSsh.theirs), ratioFigure(againstOpenSsh.ratios), "for comparison", ""});
}

// Workers started ahead of their input, as a host does when a capture begins: the time from the
// input's close to the first request against a bare program that has JavaScriptCore and libcurl
// ready; a trivial run so started against a cold one; and fifty concurrent uploads through jobs
// prepared ahead, against fifty curls at once.
template <typename Progress, typename AddRow>
void compareStartedAhead(const Settings& settings, const fs::path& dir, const std::string& sinkUrl,
                         const std::function<Measurement()>& coldTrivial, Progress progress, AddRow addRow) {
  progress("workers started ahead of their input");
  int port = 0;
  const int listener = listenLoopback(port);
  if (listener < 0) throw BenchFailure{"cannot listen on 127.0.0.1"};
  const std::string requestUrl = "http://127.0.0.1:" + std::to_string(port) + "/first";
  WorkerInput get;
  get.script = "function uploadImage() {\n"
               "  return new Promise(function (resolve, reject) {\n"
               "    nativeHTTPRequest('" +
               requestUrl +
               "', 'GET', {}, undefined, function (error, status) {\n"
               "      if (error !== null) { reject(error); } else { resolve('https://example.test/' + status); }\n"
               "    });\n"
               "  });\n"
               "}\n";
  get.fileName = "screenshot.png";
  const std::string getDocument = encodeWorkerInput(get);
  const std::string delay = std::to_string(settings.aheadDelay.count()) + " ms";
  auto firstRequest = [&](const std::string& program, const std::string& input) {
    AheadRun ahead = runStartedAhead(program, input, settings.aheadDelay, listener);
    if (ahead.toRequest <= 0) fail(program + " started ahead made no request", ahead.run);
    ahead.run.seconds = ahead.toRequest;
    return ahead.run;
  };
  Paired toRequest = compare(
      settings.aheadRuns,
      [&] {
        auto m = firstRequest(settings.worker, getDocument);
        expectEqual(workerUrl(m), "https://example.test/200", m, "a GET started ahead");
        return m;
      },
      [&] { return firstRequest(settings.bareRequest, requestUrl); });
  addRow({"from the input's close to the first request, worker started " + delay +
              " ahead / bare JavaScriptCore context and libcurl, ready",
          milliseconds(toRequest.ours), milliseconds(toRequest.theirs), ratioFigure(toRequest.ratios), "at most 1.20",
          verdict(toRequest.ratios.med() <= 1.20)});

  WorkerInput trivial;
  trivial.script = "function uploadImage() { return 'https://example.test/42.png'; }";
  trivial.fileName = "screenshot.png";
  const std::string trivialDocument = encodeWorkerInput(trivial);
  Paired trivialAhead = compare(
      settings.aheadRuns,
      [&] {
        auto m = runStartedAhead(settings.worker, trivialDocument, settings.aheadDelay, -1).run;
        expectEqual(workerUrl(m), "https://example.test/42.png", m, "a trivial run started ahead");
        return m;
      },
      coldTrivial);
  addRow({"trivial run given its input " + delay + " after its start, from the close to its end / a cold trivial run",
          milliseconds(trivialAhead.ours), milliseconds(trivialAhead.theirs), ratioFigure(trivialAhead.ratios),
          "for comparison", ""});
  close(listener);

  // Fifty uploads at once, multipart, to the sink.
  const fs::path file = dir / "concurrent.bin";
  writeLargeFile(file, settings.concurrentUploadBytes);
  const std::string uploadUrl = sinkUrl + "/upload";
  WorkerInput upload;
  upload.script = uploadScript(uploadUrl, "POST", "{}");
  upload.fileName = "concurrent.bin";
  upload.file = WorkerFileInfo{file.string(),
                               "concurrent.bin",
                               "application/octet-stream",
                               static_cast<std::int64_t>(settings.concurrentUploadBytes),
                               "file",
                               std::nullopt};
  const std::string uploadDocument = encodeWorkerInput(upload);
  auto checkStored = [&](const std::string& url, const Measurement& m) {
    const std::uint64_t stored = std::strtoull(url.substr(url.rfind('/') + 1).c_str(), nullptr, 10);
    if (stored <= settings.concurrentUploadBytes || stored > settings.concurrentUploadBytes + 4096) {
      fail("the sink read " + std::to_string(stored) + " body bytes", m);
    }
  };
  // Jobs prepared ahead (`ahead`), or started with their input; timed from the inputs' writing.
  auto workers = [&](bool ahead) {
    std::vector<std::unique_ptr<UploadJob>> jobs;
    UploadOptions options;
    options.workerPath = settings.worker;
    if (ahead) {
      for (int i = 0; i < settings.concurrentUploads; ++i) jobs.push_back(UploadJob::prepare(options));
      // Long enough for fifty workers to have made their engines ready on this machine.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < settings.concurrentUploads; ++i) {
      if (ahead) {
        jobs[i]->supplyInputDocument(uploadDocument);
      } else {
        jobs.push_back(UploadJob::startPolledWithDocument(uploadDocument, options));
      }
    }
    std::vector<pollfd> waiting;
    for (const auto& job : jobs) waiting.push_back({job->descriptor(), POLLIN, 0});
    for (std::size_t left = jobs.size(); left > 0;) {
      poll(waiting.data(), waiting.size(), -1);
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (waiting[i].fd >= 0 && waiting[i].revents != 0 && jobs[i]->poll()) {
          waiting[i].fd = -1;
          --left;
        }
      }
    }
    Measurement m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& job : jobs) {
      const UploadResult& result = job->result();
      m.exitStatus = result.workerEnd ? result.workerEnd->shellStatus() : -1;
      m.errors = result.failure;
      if (!result.succeeded()) fail("one of the concurrent uploads failed", m);
      checkStored(*result.output->url, m);
    }
    m.exitStatus = 0;
    return m;
  };
  auto curls = [&] {
    std::vector<std::unique_ptr<ChildProcess>> processes;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < settings.concurrentUploads; ++i) {
      ChildProcessOptions options;
      options.arguments = {"-sS", "-f", "-F", "file=@" + file.string(), uploadUrl};
      options.inputPath = "/dev/null";
      auto started = ChildProcess::start("curl", std::move(options));
      if (!started.ok()) throw BenchFailure{"cannot start curl: " + started.status().message()};
      processes.push_back(std::move(started).value());
    }
    Measurement m;
    for (auto& process : processes) process->wait();
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& process : processes) {
      m.exitStatus = process->end()->shellStatus();
      m.output = process->output();
      if (m.exitStatus != 0) fail("one of the concurrent curls failed", m);
      checkStored(m.output, m);
    }
    return m;
  };
  const std::string what = std::to_string(settings.concurrentUploads) + " concurrent " +
                           std::to_string(settings.concurrentUploadBytes >> 20) + " MiB multipart uploads";
  Paired prepared = compare(
      settings.uploadRuns, [&] { return workers(true); }, curls);
  addRow({what + ", workers prepared ahead (UploadJob::prepare) / as many curl -F at once", milliseconds(prepared.ours),
          milliseconds(prepared.theirs), ratioFigure(prepared.ratios), "at most 1.05",
          verdict(prepared.ratios.med() <= 1.05)});
  Paired cold = compare(
      settings.uploadRuns, [&] { return workers(false); }, curls);
  addRow({what + ", workers started with their input / as many curl -F at once", milliseconds(cold.ours),
          milliseconds(cold.theirs), ratioFigure(cold.ratios), "for comparison", ""});
  std::error_code ignored;
  fs::remove(file, ignored);
}

// A 256 MiB upload over HTTPS, multipart and raw, by the worker and by curl, to one nginx that
// ends TLS (a certificate made here) and passes each body as it comes to the sink: on a port that
// offers HTTP/2, against curl --http2, and on one that offers HTTP/1.1 alone, against curl
// --http1.1. The worker trusts the system's store only, so each side runs in a mount namespace of
// its own in which the certificate stands in for the system's bundle (curl likewise, so that both
// pay the same for it). Beside the wall time, the CPU time of each side's processes.
template <typename Progress, typename AddRow>
void compareHttpsUploads(const Settings& settings, const fs::path& dir, int sinkPort, Progress progress,
                         AddRow addRow) {
  const std::string nginx = onPath("nginx") ? "nginx" : "/usr/sbin/nginx";
  if (!onPath("openssl") || !onPath("unshare") || (nginx != "nginx" && access(nginx.c_str(), X_OK) != 0)) {
    progress("no nginx, openssl or unshare: the HTTPS rows are left out");
    return;
  }
  const fs::path tls = dir / "tls";
  fs::create_directories(tls);
  const fs::path certificate = tls / "certificate.pem", key = tls / "key.pem";
  auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key.string(), "-out", certificate.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1"});
  if (made.exitStatus != 0) fail("openssl could not make a certificate", made);
  int http2Port = 0, http1Port = 0;
  // Two free ports, bound and closed again for nginx to take.
  for (int* port : {&http2Port, &http1Port}) {
    const int fd = listenLoopback(*port);
    if (fd < 0) throw BenchFailure{"cannot find a free port"};
    close(fd);
  }
  const std::string d = tls.string();
  std::string config = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config += "  " + std::string(kind) + "_temp_path " + d + "/" + kind + ";\n";
  }
  config += "  server {\n    listen 127.0.0.1:" + std::to_string(http2Port) +
            " ssl http2;\n    listen 127.0.0.1:" + std::to_string(http1Port) + " ssl;\n    ssl_certificate " +
            certificate.string() + ";\n    ssl_certificate_key " + key.string() +
            ";\n    location / {\n      client_max_body_size 0;\n      proxy_pass http://127.0.0.1:" +
            std::to_string(sinkPort) +
            ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
            "      proxy_request_buffering off;\n      proxy_buffering off;\n    }\n  }\n}\n";
  writeFile(tls / "nginx.conf", config);
  ChildProcessOptions nginxOptions;
  nginxOptions.arguments = {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
  nginxOptions.holdInputOpen = true;
  nginxOptions.errors = ErrorStream::discard;
  auto started = ChildProcess::start(nginx, std::move(nginxOptions));
  if (!started.ok()) throw BenchFailure{"nginx did not start: " + started.status().message()};
  std::unique_ptr<ChildProcess> server = std::move(started).value();
  struct Stop {
    ChildProcess& server;
    ~Stop() {
      server.signal(SIGTERM);
      server.wait();
    }
  } stop{*server};
  for (int port : {http2Port, http1Port}) {
    int fd = -1;
    for (int attempt = 0; attempt < 500 && (fd = connectLoopback(port)) < 0 && !server->step(); ++attempt) {
      server->step(std::chrono::milliseconds(10));
    }
    if (fd < 0) throw BenchFailure{"nginx did not listen: " + readText(tls / "error.log")};
    close(fd);
  }

  const std::uint64_t bytes = settings.largeFileBytes / 4;
  const fs::path file = dir / "https.bin";
  writeLargeFile(file, bytes);
  const std::string sizeName = std::to_string(bytes >> 20) + " MiB";
  // The certificate in place of the system's bundle, for this process and its children alone.
  auto withCertificate = [&](std::vector<std::string> argv) {
    std::vector<std::string> wrapped = {"/usr/bin/time", "-f", "%U %S", "-o", (tls / "cpu.txt").string(), "unshare",
                                        // Without root, in a user namespace of its own.
                                        geteuid() == 0 ? "-m" : "-rm", "sh", "-c",
                                        "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
                                        certificate.string()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
  };
  // The CPU time of the last run, from /usr/bin/time.
  auto cpuSeconds = [&] {
    std::ifstream figures(tls / "cpu.txt");
    std::string line;
    for (std::string next; std::getline(figures, next);) line = next;
    double user = 0, system = 0;
    std::istringstream(line) >> user >> system;
    return user + system;
  };
  auto checkStored = [&](const std::string& url, bool raw, const Measurement& m) {
    const std::uint64_t stored = std::strtoull(url.substr(url.rfind('/') + 1).c_str(), nullptr, 10);
    if (raw ? stored != bytes : stored <= bytes || stored > bytes + 4096) {
      fail("the sink read " + std::to_string(stored) + " body bytes", m);
    }
  };
  for (const bool http2 : {true, false}) {
    const std::string base = "https://127.0.0.1:" + std::to_string(http2 ? http2Port : http1Port);
    for (const bool raw : {false, true}) {
      const std::string kind = raw ? "raw" : "multipart";
      progress(sizeName + " " + kind + " uploads over HTTPS, " + (http2 ? "HTTP/2" : "HTTP/1.1"));
      const fs::path input = dir / ("https-" + kind + ".json");
      writeFile(input, workerInputFor(raw ? uploadScript(base + "/upload", "PUT", "{ multipart: false }")
                                          : uploadScript(base + "/upload", "POST", "{}"),
                                      file));
      Series ourCpu, theirCpu;
      auto ours = [&] {
        auto m = run(withCertificate({settings.worker}), input.string());
        checkStored(workerUrl(m), raw, m);
        m.peakRssMiB = cpuSeconds();
        return m;
      };
      auto curl = [&] {
        std::vector<std::string> argv = {"curl", "-sS", "-f", http2 ? "--http2" : "--http1.1"};
        if (raw) {
          argv.insert(argv.end(), {"-T", file.string()});
        } else {
          argv.insert(argv.end(), {"-F", "file=@" + file.string()});
        }
        argv.push_back(base + "/upload");
        auto m = run(withCertificate(argv));
        if (m.exitStatus != 0) fail("curl failed", m);
        checkStored(m.output, raw, m);
        m.peakRssMiB = cpuSeconds();
        return m;
      };
      Series cpuRatios;
      Paired uploads = compare(
          settings.uploadRuns,
          [&] {
            auto m = ours();
            ourCpu.values.push_back(m.peakRssMiB);
            return m;
          },
          [&] {
            auto m = curl();
            theirCpu.values.push_back(m.peakRssMiB);
            return m;
          });
      // The unmeasured first run of each side is left out.
      ourCpu.values.erase(ourCpu.values.begin());
      theirCpu.values.erase(theirCpu.values.begin());
      for (std::size_t i = 0; i < ourCpu.values.size(); ++i) {
        cpuRatios.values.push_back(ourCpu.values[i] / std::max(theirCpu.values[i], 1e-3));
      }
      const std::string curlName = std::string("curl ") + (http2 ? "--http2 " : "--http1.1 ") + (raw ? "-T" : "-F");
      addRow({sizeName + " " + kind + " upload over HTTPS, " + (http2 ? "HTTP/2" : "HTTP/1.1") + " / " + curlName,
              milliseconds(uploads.ours) + format(", %.0f ms CPU", ourCpu.med() * 1000),
              milliseconds(uploads.theirs) + format(", %.0f ms CPU", theirCpu.med() * 1000),
              ratioFigure(uploads.ratios) + ", CPU " + ratioFigure(cpuRatios), "at most 1.00",
              verdict(uploads.ratios.med() <= 1.00)});
    }
  }
  std::error_code ignored;
  fs::remove(file, ignored);
}

// What every group of rows shares: the settings, the scratch directory, the sink, and where the
// rows and the progress go.
struct Bench {
  using Progress = std::function<void(const std::string&)>;
  using AddRow = std::function<void(Row)>;
  const Settings& settings;
  const fs::path& dir;
  ServerProcess& sink;
  Progress progress;
  AddRow addRow;
};
using Progress = Bench::Progress;
using AddRow = Bench::AddRow;

// Start-up: the trivial run against a bare engine and node, through the client library, started
// ahead of its input, and against the previous build. Returns the trivial run's median, in seconds.
double startupRows(Bench& bench) {
  const Settings& settings = bench.settings;
  const fs::path& dir = bench.dir;
  ServerProcess& sink = bench.sink;
  const Progress& progress = bench.progress;
  const AddRow& addRow = bench.addRow;
  // Start-up: a trivial run against JavaScriptCore alone, and against Node.js doing the same job.
  progress("start-up");
  fs::path trivialInput = dir / "trivial.json";
  writeFile(trivialInput,
            workerInputFor("function uploadImage() { return 'https://example.test/42.png'; }", std::nullopt));
  auto trivial = [&] {
    auto m = run({settings.worker}, trivialInput.string());
    expectEqual(workerUrl(m), "https://example.test/42.png", m, "trivial run");
    return m;
  };
  auto bare = [&] {
    auto m = run({settings.bareContext});
    if (m.exitStatus != 0) fail("the bare context program failed", m);
    return m;
  };
  auto node = [&] {
    auto m = run({"node", settings.nodeScript}, trivialInput.string());
    if (m.exitStatus != 0 || m.output.find("https://example.test/42.png") == std::string::npos) fail("node failed", m);
    return m;
  };
  Paired startup = compare(settings.startupRuns, trivial, bare);
  addRow({"trivial run / bare JavaScriptCore context", milliseconds(startup.ours), milliseconds(startup.theirs),
          ratioFigure(startup.ratios), "at most 1.20", verdict(startup.ratios.med() <= 1.20)});
  Paired versusNode = compare(settings.startupRuns, trivial, node);
  addRow({"trivial run / Node.js doing the same job", milliseconds(versusNode.ours), milliseconds(versusNode.theirs),
          ratioFigure(versusNode.ratios), "for comparison", ""});
  double trivialSeconds = startup.ours.med();

  // The client library's cost: the trivial run through runUpload against the worker started by hand.
  WorkerInput trivialRecord;
  trivialRecord.script = "function uploadImage() { return 'https://example.test/42.png'; }";
  trivialRecord.fileName = "screenshot.png";
  const std::string trivialDocument = encodeWorkerInput(trivialRecord);
  auto throughClient = [&] {
    auto m = runWorkerThroughClient(settings.worker, trivialRecord);
    expectEqual(workerUrl(m), "https://example.test/42.png", m, "trivial run through runUpload");
    return m;
  };
  auto byHand = [&] {
    auto m = runWorkerByHand(settings.worker, trivialDocument);
    expectEqual(workerUrl(m), "https://example.test/42.png", m, "trivial run started by hand");
    return m;
  };
  Paired client = compare(settings.startupRuns, throughClient, byHand);
  addRow({"trivial run through runUpload / the worker started by hand", milliseconds(client.ours),
          milliseconds(client.theirs), ratioFigure(client.ratios), "at most 1.05",
          verdict(client.ratios.med() <= 1.05)});

  if (!settings.bareRequest.empty()) compareStartedAhead(settings, dir, sink.url(""), trivial, progress, addRow);

  // The trace off costs nothing: the same trivial run against the previous build's worker.
  if (!settings.previousWorker.empty()) {
    auto previous = [&] {
      auto m = run({settings.previousWorker}, trivialInput.string());
      expectEqual(workerUrl(m), "https://example.test/42.png", m, "trivial run of the previous build");
      return m;
    };
    Paired traceOff = compare(settings.startupRuns, trivial, previous);
    addRow({"trivial run, trace off / the previous build", milliseconds(traceOff.ours), milliseconds(traceOff.theirs),
            ratioFigure(traceOff.ratios), "within noise (at most 1.05)", verdict(traceOff.ratios.med() <= 1.05)});
  }
  return trivialSeconds;
}

// Uploads of a large file, whole and in a range, over HTTP, HTTPS, to S3 and over SFTP, with their
// peaks.
void uploadRows(Bench& bench) {
  const Settings& settings = bench.settings;
  const fs::path& dir = bench.dir;
  ServerProcess& sink = bench.sink;
  const Progress& progress = bench.progress;
  const AddRow& addRow = bench.addRow;
  // Uploads of a large file, multipart and raw, against curl; then peak memory against a small file.
  progress("writing the " + std::to_string(settings.largeFileBytes >> 20) + " MiB file");
  fs::path largeFile = dir / "large.bin", smallFile = dir / "small.bin";
  writeLargeFile(largeFile, settings.largeFileBytes);
  writeLargeFile(smallFile, kSmallFileBytes);
  std::string uploadUrl = sink.url("/upload");
  struct UploadKind {
    std::string name;
    std::string script;
    std::vector<std::string> curlArguments;
  };
  const std::vector<UploadKind> kinds = {
      {"multipart", uploadScript(uploadUrl, "POST", "{}"), {"-F", "file=@" + largeFile.string()}},
      {"raw", uploadScript(uploadUrl, "PUT", "{ multipart: false }"), {"-T", largeFile.string()}},
  };
  std::string sizeName =
      settings.largeFileBytes == 1ull << 30 ? "1 GiB" : std::to_string(settings.largeFileBytes >> 20) + " MiB";
  std::vector<Row> memoryRows;
  for (const auto& kind : kinds) {
    progress(sizeName + " " + kind.name + " uploads");
    fs::path largeInput = dir / (kind.name + "-large.json"), smallInput = dir / (kind.name + "-small.json");
    writeFile(largeInput, workerInputFor(kind.script, largeFile));
    writeFile(smallInput, workerInputFor(kind.script, smallFile));
    // The sink answers with the number of body bytes it read: all of the file, plus the form.
    auto checkStored = [&](const std::string& url, std::uint64_t fileBytes, const Measurement& m) {
      std::uint64_t stored = std::strtoull(url.substr(url.rfind('/') + 1).c_str(), nullptr, 10);
      bool complete = kind.name == "raw" ? stored == fileBytes : stored > fileBytes && stored < fileBytes + 4096;
      if (!complete) fail("the sink read " + std::to_string(stored) + " body bytes", m);
    };
    auto ours = [&] {
      auto m = run({settings.worker}, largeInput.string());
      checkStored(workerUrl(m), settings.largeFileBytes, m);
      return m;
    };
    auto curl = [&] {
      std::vector<std::string> argv = {"curl", "-sS", "-f"};
      argv.insert(argv.end(), kind.curlArguments.begin(), kind.curlArguments.end());
      argv.push_back(uploadUrl);
      auto m = run(argv);
      if (m.exitStatus != 0) fail("curl failed", m);
      checkStored(m.output, settings.largeFileBytes, m);
      return m;
    };
    Paired uploads = compare(settings.uploadRuns, ours, curl);
    std::string curlName = kind.name == "raw" ? "curl -T" : "curl -F";
    addRow({sizeName + " " + kind.name + " upload / " + curlName, milliseconds(uploads.ours),
            milliseconds(uploads.theirs), ratioFigure(uploads.ratios), "at most 1.05",
            verdict(uploads.ratios.med() <= 1.05)});

    if (kind.name == "multipart") {
      // The trace on costs little: it counts the body and keeps 4 KiB of the answer, nothing more.
      fs::path tracedInput = dir / "multipart-large-traced.json";
      writeFile(tracedInput, workerInputFor(kind.script, largeFile, "", true));
      auto traced = [&] {
        auto m = run({settings.worker}, tracedInput.string());
        checkStored(workerUrl(m), settings.largeFileBytes, m);
        if (m.output.find("\"type\":\"trace\"") == std::string::npos) fail("the traced run wrote no trace line", m);
        return m;
      };
      Paired traceOn = compare(settings.uploadRuns, traced, ours);
      addRow({sizeName + " multipart upload, trace on / trace off", milliseconds(traceOn.ours),
              milliseconds(traceOn.theirs), ratioFigure(traceOn.ratios), "at most 1.02",
              verdict(traceOn.ratios.med() <= 1.02)});
    }
    // A whole file's upload is what it was in the previous build (ranges and the trace both off).
    if (!settings.previousWorker.empty()) {
      auto previous = [&] {
        auto m = run({settings.previousWorker}, largeInput.string());
        checkStored(workerUrl(m), settings.largeFileBytes, m);
        return m;
      };
      Paired traceOff = compare(settings.uploadRuns, ours, previous);
      addRow({sizeName + " " + kind.name + " upload" + (kind.name == "multipart" ? ", trace off" : "") +
                  " / the previous build",
              milliseconds(traceOff.ours), milliseconds(traceOff.theirs), ratioFigure(traceOff.ratios),
              "within noise (at most 1.05)", verdict(traceOff.ratios.med() <= 1.05)});
    }

    Series largeRss, smallRss;
    for (const auto& m : uploads.ourRuns) largeRss.values.push_back(m.peakRssMiB);
    for (int i = 0; i < settings.uploadRuns; ++i) {
      auto m = run({settings.worker}, smallInput.string());
      checkStored(workerUrl(m), kSmallFileBytes, m);
      smallRss.values.push_back(m.peakRssMiB);
    }
    double growth = largeRss.med() - smallRss.med();
    memoryRows.push_back(Row{"peak RSS, " + sizeName + " " + kind.name + " upload − 1 MiB upload",
                             format("%.1f MiB", largeRss.med()), format("%.1f MiB", smallRss.med()),
                             format("%+.2f MiB (%.1f to %.1f MiB peak)", growth, largeRss.min(), largeRss.max()),
                             "under 4 MiB", verdict(growth < 4.0)});
  }

  // A part of the large file, from its middle, costs what a whole file of the part's size costs:
  // both raw, both spliced from the page cache.
  progress("ranged part uploads");
  const std::uint64_t partBytes = settings.largeFileBytes / 4;
  const std::string partName = std::to_string(partBytes >> 20) + " MiB";
  fs::path partFile = dir / "part.bin", rangedInput = dir / "ranged.json", partInput = dir / "part.json";
  writeLargeFile(partFile, partBytes);
  writeFile(rangedInput, workerInputFor(uploadScript(uploadUrl, "PUT",
                                                     "{ multipart: false, offset: " + std::to_string(2 * partBytes) +
                                                         ", length: " + std::to_string(partBytes) + " }"),
                                        largeFile));
  writeFile(partInput, workerInputFor(uploadScript(uploadUrl, "PUT", "{ multipart: false }"), partFile));
  auto partUpload = [&](const fs::path& input) {
    return [&, input] {
      auto m = run({settings.worker}, input.string());
      // The sink answers with the number of body bytes it read.
      const std::string url = workerUrl(m);
      expectEqual(url.substr(url.rfind('/') + 1), std::to_string(partBytes), m, "part upload");
      return m;
    };
  };
  Paired parts = compare(settings.uploadRuns, partUpload(rangedInput), partUpload(partInput));
  addRow({partName + " raw part of the " + sizeName + " file / a whole " + partName + " file", milliseconds(parts.ours),
          milliseconds(parts.theirs), ratioFigure(parts.ratios), "within noise (at most 1.05)",
          verdict(parts.ratios.med() <= 1.05)});

  compareHttpsUploads(settings, dir, sink.port(), progress, addRow);

  if (!settings.s3Script.empty() && !settings.s3Server.empty()) {
    compareS3Uploads(settings, dir, largeFile, sizeName, progress, addRow);
  }
  if (!settings.sftpScript.empty()) compareSftpUploads(settings, dir, largeFile, sizeName, progress, addRow);
  std::error_code ignored;
  fs::remove(largeFile, ignored);
  fs::remove(partFile, ignored);
  for (auto& row : memoryRows) addRow(std::move(row));
}

// A small multipart upload by the script made from a custom uploader file.
void sxcuRows(Bench& bench) {
  const Settings& settings = bench.settings;
  const fs::path& dir = bench.dir;
  ServerProcess& sink = bench.sink;
  const Progress& progress = bench.progress;
  const AddRow& addRow = bench.addRow;
  const std::string uploadUrl = sink.url("/upload");
  // A small multipart upload by the script made from a custom uploader file, against a hand-written
  // script making the same request.
  progress("custom uploader file runs");
  fs::path sxcuFile = dir / "sxcu.bin";
  writeLargeFile(sxcuFile, kSxcuUploadBytes);
  auto generated = scriptFromSxcu(R"({"Version": "15.0.0", "Name": "bench", "RequestMethod": "POST",
      "RequestURL": ")" + uploadUrl +
                                  R"(", "Body": "MultipartFormData", "FileFormName": "file", "URL": "{response}"})");
  if (!generated.ok()) {
    throw BenchFailure{"the bench's config did not convert: " + generated.status().message()};
  }
  fs::path generatedInput = dir / "sxcu-generated.json", handInput = dir / "sxcu-hand.json";
  writeFile(generatedInput, workerInputFor(*generated, sxcuFile));
  writeFile(handInput, workerInputFor(uploadScript(uploadUrl, "POST", "{ field: 'file' }"), sxcuFile));
  auto smallUpload = [&](const fs::path& input) {
    return [&, input] {
      auto m = run({settings.worker}, input.string());
      std::string url = workerUrl(m);
      std::uint64_t stored = std::strtoull(url.substr(url.rfind('/') + 1).c_str(), nullptr, 10);
      if (stored <= kSxcuUploadBytes || stored > kSxcuUploadBytes + 4096) {
        fail("the sink read " + std::to_string(stored) + " body bytes", m);
      }
      return m;
    };
  };
  Paired sxcu = compare(settings.startupRuns, smallUpload(generatedInput), smallUpload(handInput));
  addRow({"16 KiB upload, script from a .sxcu / hand-written script", milliseconds(sxcu.ours),
          milliseconds(sxcu.theirs), ratioFigure(sxcu.ratios), "at most 1.10", verdict(sxcu.ratios.med() <= 1.10)});
}

// Screenshot runs: the base64 decoded, given to uploadImage, sent as a body, uploaded as a file,
// and piped into tessary-upload.
void screenshotRows(Bench& bench) {
  const Settings& settings = bench.settings;
  const fs::path& dir = bench.dir;
  ServerProcess& sink = bench.sink;
  const Progress& progress = bench.progress;
  const AddRow& addRow = bench.addRow;
  const std::string uploadUrl = sink.url("/upload");
  // A screenshot run with 20 MB of base64 against base64 -d of the same text into a file.
  progress("screenshot runs");
  std::string image;
  image.resize(kScreenshotBase64Bytes / 4 * 3);
  std::uint64_t state = 88172645463325252ull;
  for (char& byte : image) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  std::string base64 = encodeBase64(image);
  fs::path base64Text = dir / "screenshot.b64", screenshotInput = dir / "screenshot.json";
  writeFile(base64Text, base64);
  writeFile(screenshotInput, workerInputFor("function uploadFile(file) { return 'https://example.test/' + file.size; }",
                                            std::nullopt, base64));
  auto screenshot = [&] {
    auto m = run({settings.worker}, screenshotInput.string());
    expectEqual(workerUrl(m), "https://example.test/" + std::to_string(image.size()), m, "screenshot run");
    return m;
  };
  auto decode = [&] {
    auto m = run({"sh", "-c", "base64 -d > \"$0\"", (dir / "decoded.png").string()}, base64Text.string());
    if (m.exitStatus != 0) fail("base64 -d failed", m);
    return m;
  };
  Paired screenshots = compare(settings.screenshotRuns, screenshot, decode);
  addRow({"screenshot run, 20 MB of base64 / base64 -d", milliseconds(screenshots.ours),
          milliseconds(screenshots.theirs), ratioFigure(screenshots.ratios), "at most 1.00",
          verdict(screenshots.ratios.med() <= 1.00)});

  // The same screenshot given to uploadImage, whose script reads the text, against base64 -d again;
  // then the peak of a run through each entry function beside the size of its input. The peaks are
  // taken by /usr/bin/time, for the reason given below.
  const fs::path imageInput = dir / "screenshot-image.json", workerPeakFile = dir / "worker-peak.txt";
  writeFile(imageInput, workerInputFor("function uploadImage(imageBase64, fileName) {\n"
                                       "  return 'https://example.test/' + imageBase64.length;\n"
                                       "}\n",
                                       std::nullopt, base64));
  auto imageRun = [&] {
    auto m = run({settings.worker}, imageInput.string());
    expectEqual(workerUrl(m), "https://example.test/" + std::to_string(base64.size()), m, "uploadImage run");
    return m;
  };
  Paired images = compare(settings.screenshotRuns, imageRun, decode);
  addRow({"screenshot run through uploadImage, 20 MB of base64 / base64 -d", milliseconds(images.ours),
          milliseconds(images.theirs), ratioFigure(images.ratios), "at most 1.50",
          verdict(images.ratios.med() <= 1.50)});
  auto workerPeakMiB = [&](const fs::path& input) {
    auto m = run({"/usr/bin/time", "-f", "%M", "-o", workerPeakFile.string(), settings.worker}, input.string());
    if (m.exitStatus != 0 || workerUrl(m).empty()) fail("a screenshot run under /usr/bin/time failed", m);
    std::ifstream peak(workerPeakFile);
    std::string line;
    for (std::string next; std::getline(peak, next);) line = next;
    return std::strtod(line.c_str(), nullptr) / 1024.0;
  };
  Series imagePeak, filePeak;
  for (int i = 0; i < settings.screenshotRuns; ++i) {
    imagePeak.values.push_back(workerPeakMiB(imageInput));
    filePeak.values.push_back(workerPeakMiB(screenshotInput));
  }
  const double imageInputMiB = static_cast<double>(fs::file_size(imageInput)) / (1 << 20);
  addRow({"peak RSS, screenshot run through uploadImage / its input of 20 MB", format("%.1f MiB", imagePeak.med()),
          format("%.1f MiB", imageInputMiB),
          format("%.2f (%.1f to %.1f MiB peak)", imagePeak.med() / imageInputMiB, imagePeak.min(), imagePeak.max()),
          "at most 3.00", verdict(imagePeak.med() / imageInputMiB <= 3.0)});
  // A typical uploadImage: the text sent as a request's body, against curl sending the same file.
  const fs::path bodyInput = dir / "screenshot-body.json";
  writeFile(bodyInput, workerInputFor("function uploadImage(imageBase64, fileName) {\n"
                                      "  return new Promise(function (resolve, reject) {\n"
                                      "    nativeHTTPRequest('" +
                                          uploadUrl +
                                          "', 'POST', { 'Content-Type': 'text/plain' }, imageBase64,\n"
                                          "      function (error, status, body) {\n"
                                          "        if (error !== null) { reject(error); } else { resolve(body); }\n"
                                          "      });\n"
                                          "  });\n"
                                          "}\n",
                                      std::nullopt, base64));
  const std::string storedUrl = sink.url("/stored/" + std::to_string(base64.size()));
  auto bodyRun = [&] {
    auto m = run({settings.worker}, bodyInput.string());
    expectEqual(workerUrl(m), storedUrl, m, "uploadImage run sending its text");
    return m;
  };
  auto curlBody = [&] {
    auto m = run({"curl", "-sS", "--data-binary", "@" + base64Text.string(), uploadUrl});
    expectEqual(m.output, storedUrl, m, "curl --data-binary");
    return m;
  };
  Paired bodies = compare(settings.screenshotRuns, bodyRun, curlBody);
  Series bodyPeak;
  for (int i = 0; i < settings.screenshotRuns; ++i) bodyPeak.values.push_back(workerPeakMiB(bodyInput));
  addRow({"screenshot run through uploadImage sending its 20 MB as a body / curl --data-binary @F",
          milliseconds(bodies.ours), milliseconds(bodies.theirs),
          ratioFigure(bodies.ratios) + format(", peak %.1f MiB", bodyPeak.med()), "at most 1.50",
          verdict(bodies.ratios.med() <= 1.50)});
  // A typical uploadFile: the screenshot's temporary file uploaded to the sink, against base64 -d
  // of the same text into a file and curl uploading that file the same way.
  const fs::path fileUploadInput = dir / "screenshot-file-upload.json";
  writeFile(fileUploadInput, workerInputFor(uploadScript(uploadUrl, "POST", "{}"), std::nullopt, base64));
  auto checkScreenshotStored = [&](const std::string& url, const Measurement& m) {
    const std::uint64_t stored = std::strtoull(url.substr(url.rfind('/') + 1).c_str(), nullptr, 10);
    if (stored <= image.size() || stored > image.size() + 4096) {
      fail("the sink read " + std::to_string(stored) + " body bytes", m);
    }
  };
  auto fileUploadRun = [&] {
    auto m = run({settings.worker}, fileUploadInput.string());
    checkScreenshotStored(workerUrl(m), m);
    return m;
  };
  auto decodeAndUpload = [&] {
    auto m = run({"sh", "-c", "base64 -d > \"$0\" && curl -sS -f -F file=@\"$0\" \"$1\"",
                  (dir / "decoded-upload.png").string(), uploadUrl},
                 base64Text.string());
    if (m.exitStatus != 0) fail("base64 -d and curl failed", m);
    checkScreenshotStored(m.output, m);
    return m;
  };
  Paired fileUploads = compare(settings.screenshotRuns, fileUploadRun, decodeAndUpload);
  addRow({"screenshot run through uploadFile uploading its 20 MB of base64 / base64 -d into a file, then curl -F",
          milliseconds(fileUploads.ours), milliseconds(fileUploads.theirs), ratioFigure(fileUploads.ratios),
          "at most 1.50", verdict(fileUploads.ratios.med() <= 1.50)});
  const double fileInputMiB = static_cast<double>(fs::file_size(screenshotInput)) / (1 << 20);
  addRow({"peak RSS, screenshot run through uploadFile / its input of 20 MB", format("%.1f MiB", filePeak.med()),
          format("%.1f MiB", fileInputMiB),
          format("%.2f (%.1f to %.1f MiB peak)", filePeak.med() / fileInputMiB, filePeak.min(), filePeak.max()),
          "for comparison", ""});

  // tessary-upload --screenshot - with a large PNG on a pipe, against a tiny one: what the command
  // holds beyond its fixed amount, per byte of the image. A stand-in worker reads its input and
  // answers, since wait4 reports the largest of the command and the children it waited for. The
  // peak is taken by /usr/bin/time, as a process's peak counts the memory of the one it was forked
  // from: measured from here, every run would peak at least at this program's own, image included.
  if (!settings.uploadCommand.empty()) {
    progress("screenshots from standard input");
    const fs::path standIn = dir / "stand-in-worker.sh", imageScript = dir / "image.js";
    writeFile(standIn, "#!/bin/sh\ncat > /dev/null\n"
                       "echo '{\"type\":\"result\",\"result\":{\"url\":\"https://example.test/shot\",\"logs\":[]}}'\n");
    fs::permissions(standIn, fs::perms::owner_all);
    writeFile(imageScript, "function uploadImage() { return 'https://example.test/shot'; }");
    const fs::path peakFile = dir / "peak.txt";
    const std::vector<std::string> command = {"/usr/bin/time",
                                              "-f",
                                              "%M",
                                              "-o",
                                              peakFile.string(),
                                              settings.uploadCommand,
                                              "--worker",
                                              standIn.string(),
                                              "--screenshot",
                                              "-",
                                              imageScript.string()};
    auto runMeasured = [&](std::string input) {
      auto m = runPiped(command, std::move(input));
      std::ifstream peak(peakFile);
      std::string line;
      // The file's last line is the figure; before it, when the command failed, a note of the status.
      for (std::string next; std::getline(peak, next);) line = next;
      m.peakRssMiB = std::strtod(line.c_str(), nullptr) / 1024.0;
      if (m.peakRssMiB <= 0) fail("/usr/bin/time wrote no peak", m);
      return m;
    };
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(settings.pipedScreenshotBytes, 'x');
    auto screenshotOf = [&](const std::string& bytes) {
      auto m = runMeasured(bytes);
      if (m.exitStatus != 0 || m.output != "https://example.test/shot\n")
        fail("tessary-upload --screenshot - failed", m);
      return m;
    };
    Series largePeak, smallPeak, refusedPeak;
    for (int i = 0; i < settings.screenshotRuns; ++i) {
      largePeak.values.push_back(screenshotOf(png).peakRssMiB);
      smallPeak.values.push_back(screenshotOf(png.substr(0, 1024)).peakRssMiB);
      // The same size of something else is refused on its first bytes, never held.
      png[1] = 'Q';
      auto refused = runMeasured(png);
      png[1] = 'P';
      if (refused.exitStatus != 1 || refused.errors.find("is not a PNG image") == std::string::npos) {
        fail("tessary-upload did not refuse a non-PNG", refused);
      }
      refusedPeak.values.push_back(refused.peakRssMiB);
    }
    const double imageMiB = static_cast<double>(settings.pipedScreenshotBytes) / (1 << 20);
    const double perByte = (largePeak.med() - smallPeak.med()) / imageMiB;
    const std::string sizeText = format("%.0f MB", static_cast<double>(settings.pipedScreenshotBytes) / 1e6);
    addRow(
        {"peak RSS, tessary-upload --screenshot - with a " + sizeText + " PNG on a pipe − a 1 KiB PNG, per image byte",
         format("%.1f MiB", largePeak.med()), format("%.1f MiB", smallPeak.med()),
         format("%.2f (%.1f to %.1f MiB peak)", perByte, largePeak.min(), largePeak.max()), "at most 2.00",
         verdict(perByte <= 2.0)});
    addRow({"peak RSS, tessary-upload --screenshot - refusing " + sizeText + " of non-PNG − a 1 KiB PNG",
            format("%.1f MiB", refusedPeak.med()), format("%.1f MiB", smallPeak.med()),
            format("%+.2f MiB (%.1f to %.1f MiB peak)", refusedPeak.med() - smallPeak.med(), refusedPeak.min(),
                   refusedPeak.max()),
            "under 4 MiB", verdict(refusedPeak.med() - smallPeak.med() < 4.0)});
  }
}

// Requests: ten in a row and fifty at once, against curl.
void requestRows(Bench& bench, double trivialSeconds) {
  const Settings& settings = bench.settings;
  const fs::path& dir = bench.dir;
  ServerProcess& sink = bench.sink;
  const Progress& progress = bench.progress;
  const AddRow& addRow = bench.addRow;
  // Ten sequential GETs against one curl fetching the same ten URLs.
  progress("requests");
  std::string getUrl = sink.url("/get/");
  fs::path tenInput = dir / "ten.json";
  writeFile(
      tenInput,
      workerInputFor("function uploadImage() {\n"
                     "  var count = 0;\n"
                     "  return new Promise(function next(resolve, reject) {\n"
                     "    nativeHTTPRequest('" +
                         getUrl +
                         "' + count, 'GET', {}, undefined, function (error, status) {\n"
                         "      if (error !== null || status !== 200) { return reject(error || 'status ' + status); }\n"
                         "      if (++count === 10) { resolve('https://example.test/' + count); } else { next(resolve, "
                         "reject); }\n"
                         "    });\n"
                         "  });\n"
                         "}\n",
                     std::nullopt));
  auto ten = [&] {
    auto m = run({settings.worker}, tenInput.string());
    expectEqual(workerUrl(m), "https://example.test/10", m, "ten GETs");
    return m;
  };
  auto curlTen = [&] {
    std::vector<std::string> argv = {"curl", "-sS", "-f"};
    for (int i = 0; i < 10; ++i) {
      argv.push_back("-o");
      argv.push_back("/dev/null");
      argv.push_back(getUrl + std::to_string(i));
    }
    auto m = run(argv);
    if (m.exitStatus != 0) fail("curl failed", m);
    return m;
  };
  Paired gets = compare(settings.requestRuns, ten, curlTen);
  // The budget is 1.5 times curl's time plus one worker start-up (the trivial run's median).
  Series ofBudget;
  for (std::size_t i = 0; i < gets.ours.values.size(); ++i) {
    ofBudget.values.push_back(gets.ours.values[i] / (1.5 * gets.theirs.values[i] + trivialSeconds));
  }
  addRow({"ten sequential GETs / (1.5 × one curl for ten URLs + one trivial run)", milliseconds(gets.ours),
          milliseconds(gets.theirs), ratioFigure(ofBudget), "at most 1.00", verdict(ofBudget.med() <= 1.00)});

  // Fifty requests at once, all of which must be answered.
  fs::path fiftyInput = dir / "fifty.json";
  writeFile(fiftyInput, workerInputFor("function uploadImage() {\n"
                                       "  var requests = [];\n"
                                       "  for (var i = 0; i < 50; i++) {\n"
                                       "    requests.push(new Promise(function (resolve, reject) {\n"
                                       "      nativeHTTPRequest('" +
                                           getUrl +
                                           "' + i, 'GET', {}, undefined, function (error, status) {\n"
                                           "        if (error !== null || status !== 200) { reject(error || 'status ' "
                                           "+ status); } else { resolve(); }\n"
                                           "      });\n"
                                           "    }));\n"
                                           "  }\n"
                                           "  return Promise.all(requests).then(function () { return "
                                           "'https://example.test/' + requests.length; });\n"
                                           "}\n",
                                       std::nullopt));
  Series fifty;
  std::uint64_t connectionsBefore = sinkConnections(sink.port());
  for (int i = 0; i < settings.requestRuns; ++i) {
    auto m = run({settings.worker}, fiftyInput.string());
    expectEqual(workerUrl(m), "https://example.test/50", m, "fifty concurrent requests");
    fifty.values.push_back(m.seconds);
  }
  double connectionsPerRun =
      static_cast<double>(sinkConnections(sink.port()) - connectionsBefore - 1) / settings.requestRuns;
  addRow({"fifty concurrent requests", milliseconds(fifty), "",
          format("50 of 50 answered, %.0f connections a run (%.0f to %.0f ms)", connectionsPerRun, fifty.min() * 1000,
                 fifty.max() * 1000),
          "all complete", verdict(true)});
}

// Uploads to the demo host while clients hold connections to it.
void demoHostRows(Bench& bench) {
  const Settings& settings = bench.settings;
  const fs::path& dir = bench.dir;
  const Progress& progress = bench.progress;
  const AddRow& addRow = bench.addRow;
  // Uploads to the demo host while fifty clients hold connections to it: half send nothing, half the
  // start of a request head and nothing more.
  progress("the demo host beside slow clients");
  {
    fs::create_directories(dir / "demo-host");
    // (Its line for each request goes nowhere.)
    ServerProcess demoHost(settings.demoHost, {"--dir", (dir / "demo-host").string(), "--port", "0"},
                           ErrorStream::discard);
    std::vector<int> slowClients;
    for (int i = 0; i < 50; ++i) {
      slowClients.push_back(connectLoopback(demoHost.port()));
      if (i % 2 == 1) send(slowClients.back(), "PUT /upload HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
    }
    Series answered;
    for (int i = 0; i < settings.requestRuns; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::string reply =
          httpExchange(demoHost.port(), "PUT /upload/note.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                        "text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
      answered.values.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (reply.rfind("HTTP/1.1 200", 0) != 0) {
        throw BenchFailure{"the demo host beside slow clients answered: " + firstLine(reply)};
      }
    }
    for (int fd : slowClients) close(fd);
    addRow({"an upload to the demo host beside 50 slow clients", milliseconds(answered), "",
            format("answered in %.1f ms at most", answered.max() * 1000), "within a second",
            verdict(answered.max() < 1.0)});
  }
}

// Several files in one tessary-upload command (--jobs 8, a worker each) against as many curls eight
// at a time (xargs -P 8), and against one tessary-upload run per file, one after another.
void manyFilesRows(Bench& bench) {
  const Settings& settings = bench.settings;
  if (settings.uploadCommand.empty()) return;
  const fs::path& dir = bench.dir;
  bench.progress("many files in one command");
  const std::string uploadUrl = bench.sink.url("/upload");
  const fs::path script = dir / "many.js";
  writeFile(script, uploadScript(uploadUrl, "POST", "{}"));
  const int count = settings.concurrentUploads;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    const fs::path file = dir / ("many-" + std::to_string(i) + ".bin");
    writeLargeFile(file, kSmallFileBytes);
    files.push_back(file.string());
  }
  const fs::path list = dir / "many-files.txt";
  {
    std::ofstream out(list);
    for (const std::string& file : files) out << file << "\n";
  }
  auto quiet = [] {
    ChildProcessOptions options;
    options.inputPath = "/dev/null";
    return options;
  };
  // Every file was read whole by the sink: one answer a line, each naming its body's bytes.
  auto checkAll = [&](const Measurement& m, const std::string& what) {
    std::istringstream lines(m.output);
    int answered = 0;
    for (std::string line; std::getline(lines, line);) {
      const std::uint64_t stored = std::strtoull(line.substr(line.rfind('/') + 1).c_str(), nullptr, 10);
      if (stored < kSmallFileBytes || stored > kSmallFileBytes + 4096) fail(what + " answered " + line, m);
      ++answered;
    }
    if (m.exitStatus != 0 || answered != count) fail(what, m);
  };
  auto oneCommand = [&] {
    std::vector<std::string> argv = {settings.uploadCommand, "--no-history", "--worker", settings.worker, "--jobs", "8",
                                     script.string()};
    argv.insert(argv.end(), files.begin(), files.end());
    auto m = measure(argv, quiet());
    checkAll(m, "tessary-upload --jobs 8");
    return m;
  };
  auto curls = [&] {
    // curl prints the sink's answer without a line feed: -w adds one.
    auto m = measure({"/bin/sh", "-c",
                      "xargs -P 8 -I{} curl -sS -f -w '\\n' -F file=@{} '" + uploadUrl + "' < '" + list.string() + "'"},
                     quiet());
    // The sink's answers, which parallel curls may write into each other's lines, one a line.
    std::string urls;
    const std::regex answer("https?://[^/]+/stored/[0-9]+");
    for (auto each = std::sregex_iterator(m.output.begin(), m.output.end(), answer); each != std::sregex_iterator();
         ++each) {
      urls += each->str() + "\n";
    }
    m.output = urls;
    checkAll(m, "xargs -P 8 curl");
    return m;
  };
  auto oneByOne = [&] {
    Measurement total;
    total.exitStatus = 0;
    for (const std::string& file : files) {
      auto m = measure({settings.uploadCommand, "--no-history", "--worker", settings.worker, script.string(), file},
                       quiet());
      if (m.exitStatus != 0) fail("tessary-upload of one file", m);
      total.seconds += m.seconds;
      total.output += m.output;
    }
    checkAll(total, std::to_string(count) + " tessary-upload runs");
    return total;
  };
  const int runs = std::max(3, settings.uploadRuns / 2);
  const std::string what = std::to_string(count) + " files of 1 MiB";
  Paired againstCurl = compare(runs, oneCommand, curls);
  bench.addRow({what + " in one tessary-upload --jobs 8 / xargs -P 8 curl -F", milliseconds(againstCurl.ours),
                milliseconds(againstCurl.theirs), ratioFigure(againstCurl.ratios), "at most 1.3",
                verdict(againstCurl.ratios.med() <= 1.3)});
  Paired againstRuns = compare(runs, oneCommand, oneByOne);
  bench.addRow({what + " in one tessary-upload --jobs 8 / one run per file, one after another",
                milliseconds(againstRuns.ours), milliseconds(againstRuns.theirs), ratioFigure(againstRuns.ratios),
                "for comparison", ""});
  for (const std::string& file : files) fs::remove(file);
}

// The history: written as uploads go, listed and searched at every size.
void historyRows(Bench& bench) {
  const Settings& settings = bench.settings;
  const fs::path& dir = bench.dir;
  const Progress& progress = bench.progress;
  const AddRow& addRow = bench.addRow;
  // tessary-upload to the demo host with its history written (the file hashed on a thread of its own
  // beside the upload, the line appended under the lock and synced) against the same upload with
  // --no-history, for a file of a few MiB and a large one, so that the hash would show if it cost.
  if (!settings.uploadCommand.empty() && !settings.demoHostScript.empty()) {
    progress("uploads with and without the history");
    // A state directory of its own: the screenshot rows' runs above keep their history in dir/state.
    const fs::path stored = dir / "history-host", state = dir / "history-state";
    fs::create_directories(stored);
    ServerProcess demoHost(settings.demoHost, {"--dir", stored.string(), "--port", "0"}, ErrorStream::discard);
    const std::string baseUrl = demoHost.url("");
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + state.string(),
                                                  "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                                  "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
    const fs::path file = dir / "history-upload.bin";
    std::size_t written = 0;  // history lines
    for (const std::uint64_t bytes : {kHistorySmallFileBytes, settings.historyLargeFileBytes}) {
      writeLargeFile(file, bytes);
      auto upload = [&](bool history) {
        std::vector<std::string> argv = {settings.uploadCommand, "--set", "baseUrl=" + baseUrl, settings.demoHostScript,
                                         file.string()};
        if (!history) argv.insert(argv.begin() + 1, "--no-history");
        ChildProcessOptions options;
        options.inputPath = "/dev/null";
        options.environment = environment;
        auto m = measure(argv, std::move(options));
        if (m.exitStatus != 0 || m.output.rfind(baseUrl + "/f/", 0) != 0) fail("tessary-upload to the demo host", m);
        // The demo host keeps every upload: the disk is not to fill up (its own folders stay).
        for (const auto& entry : fs::directory_iterator(stored)) {
          if (entry.is_regular_file()) fs::remove(entry.path());
        }
        written += history ? 1 : 0;
        return m;
      };
      Paired paired = compare(
          settings.historyRuns, [&] { return upload(true); }, [&] { return upload(false); });
      const std::string size = format("%.0f MiB", static_cast<double>(bytes) / (1 << 20));
      addRow({"tessary-upload of " + size + " to the demo host, history on / --no-history", milliseconds(paired.ours),
              milliseconds(paired.theirs), ratioFigure(paired.ratios), "within noise (at most 1.05)",
              verdict(paired.ratios.med() <= 1.05)});
    }
    std::ifstream history(state / "tessary-upload" / "history.jsonl");
    std::size_t lines = 0;
    for (std::string line; std::getline(history, line);) lines += line.find("\"sha256\":\"") != std::string::npos;
    if (lines != written) {
      throw BenchFailure{"the history holds " + std::to_string(lines) + " uploads with their SHA-256, not " +
                         std::to_string(written)};
    }
    fs::remove(file);
  }

  // tessary-upload history -n 10 and --search against tail and grep on the same file, a history of
  // 10k, 100k and 1M entries as uploads write them (with a deletion mark now and then); the peak
  // memory of each against that of the smallest history, which should not grow with the file.
  if (!settings.uploadCommand.empty()) {
    progress("history listing and search");
    const fs::path state = dir / "listing-state";
    const fs::path file = state / "tessary-upload" / "history.jsonl";
    fs::create_directories(file.parent_path());
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + state.string(),
                                                  "XDG_CONFIG_HOME=" + (dir / "listing-config").string(),
                                                  "HOME=" + dir.string(), "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
    auto withEnvironment = [&](const std::vector<std::string>& argv) {
      ChildProcessOptions options;
      options.inputPath = "/dev/null";
      options.environment = environment;
      return measure(argv, std::move(options));
    };
    auto lineCount = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    // "4242.png" ends the file name of one entry in every 10,000.
    const std::string searched = "4242.PNG";
    std::optional<double> smallestListRss, smallestSearchRss;
    for (const std::size_t entries : settings.historyEntries) {
      {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        char line[512];
        for (std::size_t i = 0; i < entries; ++i) {
          const int length = std::snprintf(
              line, sizeof line,
              "{\"id\":\"%012zx\",\"time\":\"2026-12-30T16:20:05Z\",\"destination\":\"shots\",\"fileName\":"
              "\"screenshot-%zu.png\",\"size\":48213,\"sha256\":"
              "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0"
              "f00a08\",\"url\":\"https://img.example.net/u/screenshot-%zu.png\",\"deletionURL\":\"https://"
              "img.example.net/d/%zu?token=0123456789abcdef\"}\n",
              static_cast<std::size_t>(i * 2654435761u % 0xFFFFFFFFFFFFull), i, i, i);
          out.write(line, length);
          if (i % 50 == 7) {
            const int mark =
                std::snprintf(line, sizeof line, "{\"id\":\"%012zx\",\"deleted\":\"2026-12-31T10:00:00Z\"}\n",
                              static_cast<std::size_t>(i * 2654435761u % 0xFFFFFFFFFFFFull));
            out.write(line, mark);
          }
        }
      }
      const std::string size = format("%.0fk", static_cast<double>(entries) / 1000);
      auto listed = [&] {
        auto m = withEnvironment({settings.uploadCommand, "history", "-n", "10"});
        if (m.exitStatus != 0 || lineCount(m.output) != 10) fail("tessary-upload history -n 10", m);
        return m;
      };
      auto tailed = [&] {
        auto m = withEnvironment({"/usr/bin/tail", "-n", "10", file.string()});
        if (m.exitStatus != 0 || lineCount(m.output) != 10) fail("tail -n 10", m);
        return m;
      };
      if (entries == settings.historyEntries.front()) {
        // What every command of tessary-upload costs before it reads anything.
        Paired started = compare(
            settings.historyRuns,
            [&] {
              auto m = withEnvironment({settings.uploadCommand, "--version"});
              if (m.exitStatus != 0) fail("tessary-upload --version", m);
              return m;
            },
            tailed);
        addRow({"tessary-upload --version / tail -n 10 of " + size + " entries", milliseconds(started.ours),
                milliseconds(started.theirs), ratioFigure(started.ratios), "for comparison", ""});
      }
      Paired list = compare(settings.historyRuns, listed, tailed);
      addRow({"history -n 10 of " + size + " entries / tail -n 10", milliseconds(list.ours), milliseconds(list.theirs),
              ratioFigure(list.ratios), "at most 3 times", verdict(list.ratios.med() <= 3)});

      const long expected = static_cast<long>((entries + 5757) / 10'000);
      auto searchedOurs = [&] {
        auto m = withEnvironment({settings.uploadCommand, "history", "--search", searched});
        if (m.exitStatus != 0 || lineCount(m.output) != expected) fail("tessary-upload history --search", m);
        return m;
      };
      auto grepped = [&] {
        auto m = withEnvironment({"/usr/bin/grep", "-i", "-F", "-e", searched, file.string()});
        if (m.exitStatus != 0 || lineCount(m.output) != expected) fail("grep -i -F", m);
        return m;
      };
      Paired search = compare(settings.historyRuns, searchedOurs, grepped);
      addRow({"history --search of " + size + " entries / grep -i -F", milliseconds(search.ours),
              milliseconds(search.theirs), ratioFigure(search.ratios), "at most 2 times",
              verdict(search.ratios.med() <= 2)});

      // The peak through /usr/bin/time: a child forked from this large process would report this
      // process's size as its own.
      auto peakOf = [&](std::vector<std::string> argv, long lines) {
        const fs::path peakFile = dir / "listing-peak.txt";
        argv.insert(argv.begin(), {"/usr/bin/time", "-f", "%M", "-o", peakFile.string()});
        Series peaks;
        for (int i = 0; i < 3; ++i) {
          auto m = withEnvironment(argv);
          std::ifstream peak(peakFile);
          std::string line;
          for (std::string next; std::getline(peak, next);) line = next;
          const double mebibytes = std::strtod(line.c_str(), nullptr) / 1024.0;
          if (m.exitStatus != 0 || lineCount(m.output) != lines || mebibytes <= 0) fail("the peak of " + argv[5], m);
          peaks.values.push_back(mebibytes);
        }
        return peaks;
      };
      const Series listRss = peakOf({settings.uploadCommand, "history", "-n", "10"}, 10);
      const Series searchRss = peakOf({settings.uploadCommand, "history", "--search", searched}, expected);
      if (!smallestListRss) {
        smallestListRss = listRss.med();
        smallestSearchRss = searchRss.med();
      } else {
        for (const auto& [what, rss, smallest] :
             {std::tuple{"history -n 10", listRss.med(), *smallestListRss},
              std::tuple{"history --search", searchRss.med(), *smallestSearchRss}}) {
          addRow({std::string("peak RSS of ") + what + " of " + size + " entries / of " +
                      format("%.0fk", static_cast<double>(settings.historyEntries.front()) / 1000),
                  format("%.1f MiB", rss), format("%.1f MiB", smallest), format("%+.1f MiB", rss - smallest),
                  "less than 1 MiB more", verdict(rss - smallest < 1)});
        }
      }
    }
    fs::remove_all(state);
  }
}

// A noise image of `side` × `side` pixels in three equal bands written to `path` by vips's command
// line, in the format its extension names (`options` after it, as vips takes them): what neither
// compresses well nor takes long to make.
void writeNoiseImage(const fs::path& dir, const fs::path& path, int side, const std::string& options = "") {
  const std::string grey = (dir / "noise.v").string(), cast = (dir / "cast.v").string();
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"vips", "gaussnoise", grey, std::to_string(side), std::to_string(side), "--mean", "128", "--sigma", "50"},
           {"vips", "cast", grey, cast, "uchar"},
           {"vips", "bandjoin", cast + " " + cast + " " + cast, path.string() + options}}) {
    const Measurement made = run(step);
    if (made.exitStatus != 0) fail("vips " + step[1], made);
  }
  fs::remove(grey);
  fs::remove(cast);
}

// What tessary-upload does to an image before it goes: a 10 MB photo's location removed, against
// exiftool doing the same into a new file; a 20 MB PNG screenshot converted to WebP, against vips's
// command line; each a fresh process. Then a whole upload of an image without metadata to the demo
// host, with the defaults (its metadata read, no copy made) against --keep-metadata.
void shapingRows(Bench& bench) {
  const Settings& settings = bench.settings;
  if (settings.shaping.empty() || !onPath("exiftool") || !onPath("vips") || !onPath("exiv2")) return;
  const fs::path& dir = bench.dir;
  const bool quick = settings.historyRuns < 5;
  bench.progress("an image's location removed, an image converted");

  const fs::path photo = dir / "photo.jpg", stripped = dir / "stripped.jpg";
  writeNoiseImage(dir, photo, quick ? 800 : 3100, "[Q=97]");
  const Measurement located =
      run({"exiv2", "-M", "set Exif.GPSInfo.GPSLatitude 51/1 30/1 0/1", "-M", "set Exif.GPSInfo.GPSLatitudeRef N", "-M",
           "set Exif.Image.Orientation 6", photo.string()});
  if (located.exitStatus != 0) fail("exiv2 writing a location", located);
  auto strip = [&](std::vector<std::string> argv, const char* what) {
    fs::remove(stripped);
    const Measurement m = run(argv);
    if (m.exitStatus != 0 || !fs::exists(stripped)) fail(what, m);
    if (run({"exiv2", "-pa", "-g", "GPS", stripped.string()}).output.find("GPSLatitude") != std::string::npos) {
      throw BenchFailure{std::string(what) + " left the location in"};
    }
    return m;
  };
  const Paired strips = compare(
      settings.historyRuns,
      [&] {
        return strip({settings.shaping, "strip", photo.string(), stripped.string()}, "tessary-bench-shaping strip");
      },
      [&] {
        return strip({"exiftool", "-q", "-gps:all=", "-o", stripped.string(), photo.string()}, "exiftool");
      });
  const std::string photoSize = format("%.1f MB", static_cast<double>(fs::file_size(photo)) / 1e6);
  bench.addRow({"the location of a " + photoSize + " JPEG removed into a copy / exiftool -gps:all= -o",
                milliseconds(strips.ours), milliseconds(strips.theirs), ratioFigure(strips.ratios), "at most 0.2",
                verdict(strips.ratios.med() <= 0.2)});

  const fs::path screenshot = dir / "screenshot.png", webp = dir / "screenshot.webp";
  writeNoiseImage(dir, screenshot, quick ? 1000 : 3700);
  auto convert = [&](std::vector<std::string> argv, const char* what) {
    fs::remove(webp);
    const Measurement m = run(argv);
    if (m.exitStatus != 0 || !fs::exists(webp)) fail(what, m);
    return m;
  };
  const Paired conversions = compare(
      settings.historyRuns,
      [&] {
        return convert({settings.shaping, "webp", screenshot.string(), webp.string()}, "tessary-bench-shaping webp");
      },
      [&] {
        return convert({"vips", "copy", screenshot.string(), webp.string()}, "vips copy");
      });
  const std::string shotSize = format("%.1f MB", static_cast<double>(fs::file_size(screenshot)) / 1e6);
  bench.addRow({"a " + shotSize + " PNG screenshot converted to WebP / vips copy SHOT.png SHOT.webp",
                milliseconds(conversions.ours), milliseconds(conversions.theirs), ratioFigure(conversions.ratios),
                "at most 1.1", verdict(conversions.ratios.med() <= 1.1)});

  if (!settings.uploadCommand.empty() && !settings.demoHostScript.empty()) {
    bench.progress("uploads of an image without metadata, defaults and --keep-metadata");
    const fs::path stored = dir / "shaping-host";
    fs::create_directories(stored);
    ServerProcess demoHost(settings.demoHost, {"--dir", stored.string(), "--port", "0"}, ErrorStream::discard);
    const std::string baseUrl = demoHost.url("");
    const std::vector<std::string> environment = {"XDG_STATE_HOME=" + (dir / "shaping-state").string(),
                                                  "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                                  "HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
    auto upload = [&](bool keep) {
      std::vector<std::string> argv = {settings.uploadCommand, "--no-history",          "--set",
                                       "baseUrl=" + baseUrl,   settings.demoHostScript, screenshot.string()};
      if (keep) argv.insert(argv.begin() + 1, "--keep-metadata");
      ChildProcessOptions options;
      options.inputPath = "/dev/null";
      options.environment = environment;
      auto m = measure(argv, std::move(options));
      if (m.exitStatus != 0 || m.output.rfind(baseUrl + "/f/", 0) != 0) fail("tessary-upload to the demo host", m);
      for (const auto& entry : fs::directory_iterator(stored)) {
        if (entry.is_regular_file()) fs::remove(entry.path());
      }
      return m;
    };
    const Paired uploads = compare(
        settings.historyRuns, [&] { return upload(false); }, [&] { return upload(true); });
    bench.addRow(
        {"tessary-upload of a " + shotSize + " PNG without metadata to the demo host, defaults / --keep-metadata",
         milliseconds(uploads.ours), milliseconds(uploads.theirs), ratioFigure(uploads.ratios),
         "within noise (at most 1.05)", verdict(uploads.ratios.med() <= 1.05)});
  }
  fs::remove(photo);
  fs::remove(stripped);
  fs::remove(screenshot);
  fs::remove(webp);
}

int runAll(const Settings& settings) {
  TemporaryDirectory scratch;
  const fs::path& dir = scratch.path();
  // Every tessary-upload run here keeps its history in the benchmark's directory, not the person's.
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  ServerProcess sink(settings.sink);
  std::vector<Row> rows;
  Bench bench{settings, dir, sink, [](const std::string& what) { std::cerr << "tessary-bench: " << what << "\n"; },
              [&](Row row) {
                std::cerr << "tessary-bench:   " << row.measure << ": " << row.figure << " " << row.verdict << "\n";
                rows.push_back(std::move(row));
              }};
  const double trivialSeconds = startupRows(bench);
  uploadRows(bench);
  sxcuRows(bench);
  screenshotRows(bench);
  requestRows(bench, trivialSeconds);
  demoHostRows(bench);
  historyRows(bench);
  manyFilesRows(bench);
  shapingRows(bench);

  // The table, in Markdown, so that it can go into bench/README.md as it stands.
  std::cout << "\nMachine: " << machineDescription() << "\n";
  std::cout << "References: " << firstLine(run({"curl", "--version"}).output) << "; node "
            << firstLine(run({"node", "--version"}).output) << "; " << firstLine(run({"base64", "--version"}).output)
            << "\n";
  std::cout << "Runs: " << settings.startupRuns << " pairs for start-up, " << settings.uploadRuns << " for uploads, "
            << settings.screenshotRuns << " for screenshots, " << settings.requestRuns << " for requests, "
            << settings.historyRuns << " for the history; medians, with min and max in parentheses.\n\n";
  std::cout << "| measure | ours | reference | figure | goal | |\n|---|---|---|---|---|---|\n";
  int goals = 0, met = 0;
  for (const auto& row : rows) {
    std::cout << "| " << row.measure << " | " << row.ours << " | " << row.theirs << " | " << row.figure << " | "
              << row.goal << " | " << row.verdict << " |\n";
    goals += row.verdict.empty() ? 0 : 1;
    met += row.verdict == "met" ? 1 : 0;
  }
  // A goal not met is a finding, not a failed benchmark: the status says only that every run worked.
  std::cout << "\n" << met << " of " << goals << " goals met.\n" << std::flush;
  return 0;
}

}  // namespace
}  // namespace tessary::bench

int main(int argc, char** argv) {
  tessary::bench::Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (argument == "--worker") {
      settings.worker = value();
    } else if (argument == "--bare-context") {
      settings.bareContext = value();
    } else if (argument == "--bare-request") {
      settings.bareRequest = value();
    } else if (argument == "--sink") {
      settings.sink = value();
    } else if (argument == "--node-script") {
      settings.nodeScript = value();
    } else if (argument == "--demo-host") {
      settings.demoHost = value();
    } else if (argument == "--previous-worker") {
      settings.previousWorker = value();
    } else if (argument == "--upload-command") {
      settings.uploadCommand = value();
    } else if (argument == "--demo-host-script") {
      settings.demoHostScript = value();
    } else if (argument == "--s3-script") {
      settings.s3Script = value();
    } else if (argument == "--s3-server") {
      settings.s3Server = value();
    } else if (argument == "--sftp-script") {
      settings.sftpScript = value();
    } else if (argument == "--shaping") {
      settings.shaping = value();
    } else if (argument == "--quick") {
      // A short pass that checks the benchmark itself, not a measurement.
      settings.largeFileBytes = 64ull << 20;
      settings.historyLargeFileBytes = 32ull << 20;
      settings.pipedScreenshotBytes = 30'000'000;
      settings.startupRuns = settings.uploadRuns = settings.screenshotRuns = settings.requestRuns =
          settings.historyRuns = settings.aheadRuns = 3;
      settings.concurrentUploads = 5;
      settings.historyEntries = {10'000, 20'000};
    } else {
      std::cerr
          << "usage: tessary-bench --worker PATH --bare-context PATH --sink PATH --node-script PATH "
             "--demo-host PATH [--bare-request PATH] [--previous-worker PATH] [--upload-command PATH] "
             "[--demo-host-script PATH] [--s3-script PATH --s3-server PATH] [--sftp-script PATH] [--shaping PATH] "
             "[--quick]\n";
      return 2;
    }
  }
  if (settings.worker.empty() || settings.bareContext.empty() || settings.sink.empty() || settings.nodeScript.empty() ||
      settings.demoHost.empty()) {
    std::cerr << "usage: tessary-bench --worker PATH --bare-context PATH --sink PATH --node-script PATH "
                 "--demo-host PATH [--bare-request PATH] [--previous-worker PATH] [--upload-command PATH] "
                 "[--demo-host-script PATH] [--s3-script PATH --s3-server PATH] [--sftp-script PATH] [--shaping PATH] "
                 "[--quick]\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    return tessary::bench::runAll(settings);
  } catch (const tessary::bench::BenchFailure& failure) {
    std::cerr << "tessary-bench: " << failure.description << "\n";
    return 1;
  }
}
