/*
 * Prints what one script or .sxcu file declares as a JSON document on standard output. The given
 * word is resolved to a file, which is read whole and turned into a ScriptDeclaration by one of
 * two readers, chosen by the file's name; encoding and output are then shared. An unreadable file
 * is reported as an ioError and a malformed one as invalidArgument, which keeps exit statuses 1
 * and 2 apart.
 */
#include "upload_command/describe_command.h"

#include <unistd.h>

#include <array>
#include <cstdio>

#include <tessary/protocol/script_declaration.h>
#include "base/file_text.h"
#include "base/terminal_text.h"
#include "sxcu/sxcu_conversion.h"
#include "upload_command/destination_resolution.h"
#include "upload_command/exit_status.h"
#include "upload_command/option_table.h"
#include "upload_command/reporter.h"
#include "upload_command/run_command.h"

namespace tessary {

namespace {

const std::array<Option<bool>, 1> kOptions = {{
    {{"--help", 'h', "", "show this text", ValueCompletion::none, true},
     [](bool& asked, std::string_view) {
       asked = true;
       return Status();
     }},
}};

}  // namespace

std::vector<OptionInfo> describeCommandOptions() { return infosOf(kOptions); }

int runDescribeCommand(const std::vector<std::string>& arguments, std::span<const Command> commands) {
  Reporter reporter;
  bool help = false;
  auto positional = parseOptions(kOptions, arguments, "describe", help);
  if (!positional.ok()) return reporter.usage(positional.status().message());
  if (help) {
    // describe has no help text of its own, so it shows the whole program's, which is why it needs
    // the table of commands.
    std::fputs(uploadCommandHelp(commands).c_str(), stdout);
    return kExitSuccess;
  }
  if (positional->size() != 1) return reporter.usage("describe takes one SCRIPT.js or CONFIG.sxcu");
  auto source = resolveDestinationSource(positional->front());
  if (!source.ok()) {
    // Whatever the resolver's code was, a word that leads to no source counts as a mistake in the
    // arguments.
    return reporter.failed(Status::invalidArgument(source.status().message()));
  }
  const std::string path = source->file.string();
  auto text = readWholeFile(path);
  if (!text.ok()) {
    return reporter.failed(Status::ioError("cannot read " + path + ": " + text.status().message()));
  }
  ScriptDeclaration declaration;
  if (isSxcuFileName(path)) {
    auto name = sxcuName(*text);
    if (!name.ok()) {
      return reporter.failed(Status::invalidArgument("cannot read " + path + ": " + name.status().message()));
    }
    // Only the name is filled in, so a .sxcu file is described with an empty list of settings.
    declaration.destination = std::move(name).value();
  } else {
    auto read = readScriptDeclaration(*text);
    if (!read.ok()) {
      return reporter.failed(
          Status::invalidArgument("the settings declaration of " + path + " is malformed: " + read.status().message()));
    }
    declaration = std::move(read).value();
  }
  const std::string document = terminalSafeTextOn(STDOUT_FILENO, encodeScriptDeclaration(declaration)) + "\n";
  std::fwrite(document.data(), 1, document.size(), stdout);
  return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace tessary
