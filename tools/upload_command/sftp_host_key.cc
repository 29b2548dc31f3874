/*
 * Checks a server's host key while an sftp destination is being added. The address and the
 * known_hosts path come from the given settings or the declared defaults, and kProbeScript runs
 * with them as an ordinary upload job whose "URL" is really the answer. A known key ends the
 * check, an unknown one is put to the person or refused when standard input is no terminal, and a
 * failed probe is reported and let pass. The settings change only when a key is accepted.
 */
#include "upload_command/sftp_host_key.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include <tessary/client/upload_job.h>
#include "base/terminal_text.h"
#include "upload_command/exit_status.h"

namespace tessary {

namespace {

// Reads the host key in an uploadImage run. The worker hands back the answer as it is, and it is
// read here, never shown as a link: "known" for a key the file holds, else its type and SHA256
// fingerprint, as ssh-keygen -l shows them ("ssh-ed25519 SHA256:...").
constexpr char kProbeScript[] = R"(
function uploadImage() {
  return new Promise(function (resolve, reject) {
    nativeSFTP("hostKey", settings.url, { knownHostsFile: settings.knownHostsFile }, function (error, key) {
      if (error !== null) reject(error);
      else resolve(key.known ? "known" : key.type + " " + key.sha256);
    });
  });
}
)";

std::string settingOf(const ScriptDeclaration& declaration, const std::map<std::string, std::string>& plain,
                      const std::string& name) {
  // A given value wins even when it is empty, so an empty setting hides the declared default. A
  // name that is neither given nor declared with a default yields "".
  if (auto given = plain.find(name); given != plain.end()) return given->second;
  const DeclaredSetting* declared = declaration.find(name);
  return declared && declared->defaultValue ? *declared->defaultValue : "";
}

}  // namespace

int confirmSftpHostKey(const ScriptDeclaration& declaration, std::map<std::string, std::string>& plain) {
  // A fingerprint that is already set leaves nothing to ask, so no worker is started.
  if (!settingOf(declaration, plain, "hostKeySha256").empty()) return kExitSuccess;
  std::string host = settingOf(declaration, plain, "host");
  const std::string port = settingOf(declaration, plain, "port");
  const std::string knownHosts = settingOf(declaration, plain, "knownHostsFile");
  // An IPv6 address needs brackets, or its colons would run into the port's: "::1" with port "22"
  // becomes "[::1]:22".
  const std::string server = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;

  WorkerInput input{kProbeScript, "", "", std::nullopt};
  input.settings =
      std::map<std::string, std::string>{{"url", "sftp://" + server + "/"}, {"knownHostsFile", knownHosts}};
  UploadOptions options;
  options.timeout = std::chrono::seconds(70);
  std::unique_ptr<UploadJob> job = UploadJob::start(input, std::move(options));
  const UploadResult& result = job->wait();
  const std::string probed = result.succeeded() ? *result.output->url : "";
  const std::size_t space = probed.find(' ');
  // Anything but "known" must be a key type, a space and a fingerprint that starts with "SHA256:".
  // A failed run leaves probed empty, so find gives npos and it is handled here as well.
  if (probed != "known" && (space == std::string::npos || !probed.substr(space + 1).starts_with("SHA256:"))) {
    std::string why = result.output && result.output->errorMessage ? *result.output->errorMessage : result.failure;
    std::fprintf(stderr, "tessary-upload: the host key of %s could not be read now (%s); every run checks it\n",
                 terminalSafeText(server).c_str(), terminalSafeText(why).c_str());
    return kExitSuccess;
  }
  if (probed == "known") return kExitSuccess;
  const std::string type = probed.substr(0, space);
  const std::string fingerprint = probed.substr(space + 1);
  const std::string shown = "host key of " + server + " is not in " + knownHosts + ": its " + type +
                            " key has the fingerprint " + fingerprint;
  // The question needs someone to answer it, so this tests standard input, where the answer is
  // read, and not standard error, where the question is shown.
  if (isatty(STDIN_FILENO) != 1) {
    std::fprintf(stderr,
                 "tessary-upload: the %s; if that is the server's key, give it with --set hostKeySha256=%s "
                 "(compare it with ssh-keygen -lf /etc/ssh/ssh_host_%s_key.pub on the server); nothing was added\n",
                 terminalSafeText(shown).c_str(), terminalSafeText(fingerprint).c_str(),
                 terminalSafeText(type.starts_with("ssh-") ? type.substr(4) : type).c_str());
    return kExitUsage;
  }
  std::fprintf(stderr, "The %s.\nIs this the server's key? Keep it as the destination's hostKeySha256 [y/N]: ",
               terminalSafeText(shown).c_str());
  std::fflush(stderr);
  std::string answer;
  // End of input counts as an empty answer, which is a no; only "y", "Y" and "yes" accept the key.
  if (!std::getline(std::cin, answer)) answer.clear();
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  if (answer != "y" && answer != "Y" && answer != "yes") {
    std::fprintf(stderr, "tessary-upload: the host key was not accepted; nothing was added\n");
    return kExitFailure;
  }
  plain["hostKeySha256"] = fingerprint;
  return kExitSuccess;
}

}  // namespace tessary
