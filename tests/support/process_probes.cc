/*
 * Reads the process's own threads, descriptors and children from the system, and polls a condition
 * until it holds or time runs out.
 */
#include "support/process_probes.h"

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tessary::testing {

namespace fs = std::filesystem;

// Linux keeps at most 15 bytes of a thread's name, so a longer `name` matches nothing.
int threadsNamed(std::string_view name) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string threadName;
    std::getline(comm, threadName);
    count += threadName == name ? 1 : 0;
  }
  return count;
}

int openDescriptors() {
  // The count includes the descriptor that the listing itself opens.
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A finished child gives false and is reaped by this call, so asking again can give true.
bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

}  // namespace tessary::testing
