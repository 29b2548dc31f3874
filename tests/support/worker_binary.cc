// The part of the worker runner that names the built worker: only the end-to-end tests link it.

#include "support/worker_process.h"

#ifndef TESSARY_WORKER_BINARY
#error "TESSARY_WORKER_BINARY must name the worker binary"
#endif

namespace tessary::testing {

std::string workerBinary() { return TESSARY_WORKER_BINARY; }

ProcessResult runWorker(const std::string& input, std::chrono::milliseconds timeout) {
  return runProcess(workerBinary(), {}, input, timeout);
}

WorkerRun runAndReadWorker(const std::string& input, std::chrono::milliseconds timeout) {
  return readWorkerRun(runWorker(input, timeout));
}

}  // namespace tessary::testing
