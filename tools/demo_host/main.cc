// tessary-demo-host: a local upload host for trying upload scripts.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "base/version.h"
#include "demo_host/demo_host.h"

namespace {

constexpr std::string_view kUsage = "usage: tessary-demo-host --dir DIR [--port N] [--max-bytes N]\n";

constexpr std::string_view kHelp =
    "usage: tessary-demo-host --dir DIR [--port N] [--max-bytes N]\n"
    "\n"
    "A small upload host on 127.0.0.1 for trying upload scripts.\n"
    "\n"
    "  --dir DIR    store uploads in DIR (created when missing)\n"
    "  --port N     listen on port N; 0, the default, picks a free port\n"
    "  --max-bytes N  refuse uploads larger than N bytes with 413 (default 1073741824, 1 GiB)\n"
    "  --version    print the version\n"
    "  --help       show this text\n"
    "\n"
    "Once listening it prints its address, http://127.0.0.1:PORT, alone on a line of standard\n"
    "output. POST or PUT a file to /upload, as multipart/form-data with the part \"file\" or as\n"
    "the raw body; the answer is {\"url\":\"http://127.0.0.1:PORT/f/NAME\",\"deletionURL\":...,\n"
    "\"deleteToken\":\"TOKEN\"}, and a GET of that URL serves the file back with its content type\n"
    "(never sniffed, and sandboxed, so that an uploaded page runs no script). TOKEN is fresh for each\n"
    "upload: a DELETE of the URL with the header field X-Delete-Token: TOKEN, or a GET of the\n"
    "deletionURL (/delete/NAME?token=TOKEN), deletes the file; any other token is refused with 403.\n"
    "POST a link to /shorten, as the form field \"url\" or the plain body; the answer is\n"
    "{\"url\":\"http://127.0.0.1:PORT/s/CODE\"}, which redirects (302) to the link. Only http and\n"
    "https links are kept; any other is refused with 400.\n"
    "A client has 5 seconds for a request's line and header fields, and for each wait while it\n"
    "sends a body; 64 connections are served at once, and more wait their turn. SIGINT or SIGTERM\n"
    "stops it.\n";

// Exit status 2 marks a wrong command line, while main() returns 1 when the directory, the port or
// serving fails, so a script can tell them apart.
int usageError(std::string_view message) {
  std::cerr << "tessary-demo-host: " << message << '\n' << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory;
  int port = 0;
  std::uint64_t maxBytes = tessary::DemoHost::kDefaultMaxBytes;
  // Options are taken left to right and the first that ends the run wins: `--help --port x` prints
  // the help, while `--port x --help` is a usage error. A repeated option overwrites its earlier
  // value.
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (argument == "--version") {
      std::cout << "tessary-demo-host " << tessary::kVersion << '\n';
      return 0;
    }
    if (argument != "--dir" && argument != "--port" && argument != "--max-bytes") {
      return usageError("unknown option " + std::string(argument));
    }
    if (i + 1 >= argc) {
      return usageError(std::string(argument) + " needs a value");
    }
    // The next argument is the value whatever it looks like, so `--dir --port` names a directory
    // called --port.
    std::string_view value = argv[++i];
    if (argument == "--dir") {
      directory = value;
      continue;
    }
    if (argument == "--max-bytes") {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), maxBytes);
      // from_chars stops at the first character that is no digit: `10k` parses as 10 with `end` at
      // the k, and the second test refuses it. An unsigned target takes no minus sign, and a
      // number past 64 bits sets `error`.
      if (error != std::errc() || end != value.data() + value.size()) {
        return usageError("--max-bytes needs a number of bytes");
      }
      continue;
    }
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
    // `port` is signed, so -1 parses and it is the range test that refuses it, as it does 65536.
    if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
      return usageError("--port needs a number from 0 to 65535");
    }
  }
  if (directory.empty()) {
    return usageError("--dir is required");
  }
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // is_directory() gives false both for another kind of file and for a failed lookup. The first
  // needs an error made here; the last test keeps the one the lookup set.
  if (!error && !std::filesystem::is_directory(directory, error) && !error) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) {
    std::cerr << "tessary-demo-host: cannot use " << directory << " as the upload directory: " << error.message()
              << '\n';
    return 1;
  }

  // The signals are taken by one thread with sigwait; every other thread, the server's included,
  // inherits the mask and never sees them.
  sigset_t stopSignals;
  // A signal that comes after the block and before sigwait() stays pending and is taken there.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Without this, writing to a connection its client has closed could end the process.
  signal(SIGPIPE, SIG_IGN);

  tessary::DemoHost host(std::filesystem::absolute(directory), maxBytes);
  // Bound before the waiter thread exists: returning from the failure branch with a joinable
  // std::thread would call std::terminate.
  auto bound = host.bind(port, error);
  if (!bound) {
    std::cerr << "tessary-demo-host: cannot listen on 127.0.0.1:" << port << ": " << error.message() << '\n';
    return 1;
  }
  std::thread signalWaiter([&host, &stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    host.stop();
  });

  // std::endl flushes, so a script reading the address through a pipe gets it before serve() is
  // entered.
  std::cout << "http://127.0.0.1:" << *bound << std::endl;
  std::cerr << "tessary-demo-host: storing uploads in " << directory << '\n';
  bool served = host.serve();
  // The waiter may still be in sigwait() here. SIGTERM is blocked in this process, so it is taken
  // there instead of ending the program.
  if (!served) {
    // Wake the waiter so that it can be joined.
    kill(getpid(), SIGTERM);
  }
  signalWaiter.join();
  return served ? 0 : 1;
}
