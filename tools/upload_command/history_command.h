#pragma once

// tessary-upload's history of uploads (history.jsonl in the state directory, see
// docs/destinations.md): each upload that answered is written there, listed and searched by
// `tessary-upload history`, deleted from its host by `tessary-upload delete`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upload_command/upload_command.h"

namespace tessary {

struct WorkerOutput;  // protocol/worker_records.h

// What a run uploaded, as the history keeps it.
struct UploadedBytes {
  std::string fileName;
  std::int64_t size = 0;
  std::optional<std::string> sha256;
};

// Appends the upload that `output` answered to the history. Writes nothing when neither
// XDG_STATE_HOME nor HOME is set; writes nothing and says why on standard error when the file
// cannot be written, or when what the script reported holds the value of a setting it declares
// secret (`secretValues`). The run's exit status stays its own either way.
void recordUpload(const UploadCommandOptions& options, const WorkerOutput& output, const UploadedBytes& uploaded,
                  const std::vector<std::string>& secretValues);

// Whether runs are written to the history without --no-history: not with {"history": false} in
// config.json. A config.json that cannot be read is said on standard error, and the history is kept.
bool historyByDefault();

// `tessary-upload history ARGUMENTS...` and `tessary-upload delete ARGUMENTS...` (the words after
// the command word). Return the exit status: 0, 1 when a file failed (or the deletion did), 2 on a
// usage error, an unknown entry or a destination that cannot delete it.
int runHistoryCommand(const std::vector<std::string>& arguments);
int runDeleteCommand(const std::vector<std::string>& arguments);

// `tessary-upload history --help` and `tessary-upload delete --help`.
const char* historyCommandHelp();
const char* deleteCommandHelp();

}  // namespace tessary
