#include "client_command_line.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "platform/folders.h"

namespace tovik::sdk {
namespace {

bool Contains(const std::vector<std::string_view>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, const CommandLineForm& form, const SetOption& set) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (Contains(form.switches, flag)) {
      if (!set(flag, {})) return false;
    } else if (flag == "--help" || flag == "-h") {
      std::cout << form.usage;
      std::exit(0);
    } else if (flag == "--version") {
      std::cout << form.program << " " << form.version << "\n";
      std::exit(0);
    } else if (!Contains(form.valued, flag)) {
      std::cerr << form.program << ": unknown option " << flag << "\n" << form.usage;
      return false;
    } else if (i + 1 >= argc || (form.empty_value_is_missing && argv[i + 1][0] == '\0')) {
      std::cerr << form.program << ": " << flag << " needs a value\n" << form.usage;
      return false;
    } else if (!set(flag, argv[++i])) {
      std::cerr << form.program << ": bad value for " << flag << ": " << argv[i] << "\n";
      return false;
    }
  }
  return true;
}

bool SetClientOption(std::string_view flag, std::string_view value, EngineClientOptions& client) {
  if (flag == "--state") {
    client.state_dir = value;
  } else if (flag == "--runtime") {
    client.runtime_dir = value;
  } else if (flag == "--exe") {
    client.host_exe_name = value;
  } else {
    return false;
  }
  return true;
}

bool ResolveClientFolders(std::string_view program, EngineClientOptions& client) {
  if (!client.state_dir.empty() && !client.runtime_dir.empty()) return true;
  try {
    const auto folders = platform::ResolveProgramFolders();
    if (client.state_dir.empty()) client.state_dir = folders.state;
    if (client.runtime_dir.empty()) client.runtime_dir = folders.runtime;
    return true;
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << "; give --state and --runtime\n";
    return false;
  }
}

}  // namespace tovik::sdk
