#pragma once

// The records exchanged with the host. They are declared here, beside the run state, because the
// run state, the bridges and the script host all carry them; their JSON form lives in
// worker/messages.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

struct WorkerFileInfo {
  std::string path;
  std::string fileName;
  std::string mimeType;
  std::int64_t size = 0;
  std::string captureType;
  std::optional<std::string> text;

  bool operator==(const WorkerFileInfo&) const = default;
};

struct WorkerInput {
  std::string script;
  std::string imageBase64;
  std::string fileName;
  std::optional<WorkerFileInfo> file;
  // Values the script reads from its global `settings`; none: no such global.
  std::optional<std::map<std::string, std::string>> settings = std::nullopt;

  bool operator==(const WorkerInput&) const = default;
};

struct WorkerOutput {
  std::optional<std::string> url;
  std::optional<std::string> errorKind;
  std::optional<std::string> errorMessage;
  std::vector<std::string> logs;

  bool operator==(const WorkerOutput&) const = default;
};

}  // namespace tessary
