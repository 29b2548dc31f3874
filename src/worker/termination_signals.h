#pragma once

// SIGTERM, SIGINT, SIGHUP and SIGQUIT (the host cancelling an upload), SIGALRM and SIGUSR2, and
// SIGXCPU and SIGXFSZ (a CPU or file-size limit reached) end the worker with the signal's usual
// status, after removing the run's temporary screenshot file.

namespace tessary {

// Installs the handlers for the rest of the process. Call once, on the main thread, before the run.
void installTerminationSignalHandlers();

}  // namespace tessary
