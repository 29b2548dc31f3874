#pragma once

// What a name on tessary-upload's command line stands for: a destination's kept source with its
// settings and secrets for a run, a shipped destination's file, the default destination. Reads the
// configuration; prints nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tessary/base/status.h>
#include <tessary/protocol/script_declaration.h>
#include "upload_command/run_options.h"

namespace tessary {

struct DestinationSource {
  std::filesystem::path file;
  bool shipped = false;
};

// What SOURCE names, for `destination add NAME SOURCE` and `describe`: a file when it has a '/' in
// it or ends in .js or .sxcu (in any letter case), else always the shipped destination of that name,
// whatever files the current directory holds. An invalidArgument saying how to name a file when it
// is neither.
Result<DestinationSource> resolveDestinationSource(const std::string& source);

// The names of the shipped destinations (and, from the build tree, the examples) that
// `destination add NAME SOURCE` finds as SOURCE, sorted.
std::vector<std::string> shippedDestinationNames();

// The declaration of a kept or given source; a .sxcu file declares none.
Result<ScriptDeclaration> declarationOf(const std::filesystem::path& file, const std::string& text);

// "a, b, c"
std::string joinedNames(const std::vector<std::string>& names);

// The run of `options.destination`, kept under `configuration`, as a run of its kept source:
// SCRIPT.js or --sxcu CONFIG, with its settings and secrets under the --set of the command line.
// An invalidArgument for an unknown destination, an ioError when its files or secrets cannot be read.
Result<UploadCommandOptions> resolveDestinationRun(const std::filesystem::path& configuration,
                                                   UploadCommandOptions options);

}  // namespace tessary
