// The command line of an engine-client command (tovik-tap, tovik-bridge):
// flags alone or followed by one value, --help and --version, and the
// folders and host name every engine client takes.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "tovik_sdk/engine_client.h"

namespace tovik::sdk {

struct CommandLineForm {
  std::string_view program;  // names the command in its messages: "tovik-tap"
  std::string_view version;  // --version prints "<program> <version>"
  std::string_view usage;    // --help prints it; so does a usage error, after the error
  std::vector<std::string_view> switches;  // flags without a value
  std::vector<std::string_view> valued;    // flags followed by a value
  // Whether an empty value counts as none ("needs a value").
  bool empty_value_is_missing = false;
};

// Takes one flag given, with its value (empty for a switch); false for a
// value the flag cannot take.
using SetOption = std::function<bool(std::string_view flag, std::string_view value)>;

// Walks argv in order. --help (or -h) prints the usage, --version the
// version, on standard output, and the process exits 0 at once. An unknown
// flag, a flag without its value or a value `set` refuses is said on
// standard error, and the result is false.
bool ParseCommandLine(int argc, char** argv, const CommandLineForm& form, const SetOption& set);

// --state, --runtime and --exe: the client's folders and host executable
// name. False for any other flag.
bool SetClientOption(std::string_view flag, std::string_view value, EngineClientOptions& client);

// Folders not given take the program's own defaults; false, after a word on
// standard error, when those cannot be found.
bool ResolveClientFolders(std::string_view program, EngineClientOptions& client);

}  // namespace tovik::sdk
