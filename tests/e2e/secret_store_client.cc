// The keyring's vault of secrets driven from the command line, for the tests: opens it on the session
// bus that DBUS_SESSION_BUS_ADDRESS names, then runs its arguments as commands, one after another,
// printing one line for each:
//   store DESTINATION SETTING VALUE   "ok"
//   lookup DESTINATION SETTING        the value as a JSON string, or "none"
//   remove DESTINATION                "ok"
// and "error: SENTENCE" for a command that fails. When the store cannot be opened it prints
// "cannot open: SENTENCE" and ends with status 1.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/secret_store.h"
#include "protocol/json_writer.h"

int main(int argc, char** argv) {
  auto opened = tessary::openKeyringVault();
  if (!opened.ok()) {
    std::printf("cannot open: %s\n", opened.status().message().c_str());
    return 1;
  }
  tessary::SecretVault& store = **opened;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  for (std::size_t i = 0; i < arguments.size();) {
    const std::string_view verb = arguments[i];
    const auto argument = [&](std::size_t n) -> std::string {
      return i + n < arguments.size() ? arguments[i + n] : std::string();
    };
    std::string line;
    if (verb == "store") {
      const tessary::Status kept = store.store(argument(1), argument(2), argument(3));
      line = kept.ok() ? "ok" : "error: " + kept.message();
      i += 4;
    } else if (verb == "lookup") {
      const auto found = store.lookup(argument(1), argument(2));
      line = !found.ok() ? "error: " + found.status().message() : *found ? tessary::jsonQuoted(**found) : "none";
      i += 3;
    } else if (verb == "remove") {
      const tessary::Status removed = store.removeAll(argument(1));
      line = removed.ok() ? "ok" : "error: " + removed.message();
      i += 2;
    } else {
      std::fprintf(stderr, "unknown command: %s\n", arguments[i].c_str());
      return 2;
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
