#pragma once

// nativeSFTP(operation, url, options, callback): SSH file transfer for scripts, beside the HTTP
// natives, which keep refusing every scheme but http and https. One operation on an sftp:// URL
// (upload a file or a range of it, the size of a file, rename, remove, make a directory, or the
// server's host key), its host key always checked against a known_hosts file or a SHA-256 pin; the
// reply is callback(error or null, result object). docs/scripting.md describes it for scripts.

#include "platform/js_engine.h"
#include "run/run_state.h"
#include "upload/progress_handler.h"

namespace tessary {

// Installs nativeSFTP as a global of the context. An upload's progress goes to `progress` as the
// fraction of its range, or into the combined progress of its parts when it gives a progress total.
void installSftpBridge(JsContext& context, const RunState& state, const ProgressHandler& progress);

}  // namespace tessary
