// tovik-reg: reads and writes values of the program's registry store from a
// shell, for users, scripts and tests. Values are shown exactly as stored;
// protected passwords stay protected.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "platform/registry_store.h"

namespace {

using tovik::platform::RegistryRoot;
using tovik::platform::RegistryStore;
using tovik::platform::RegistryValue;

constexpr int kExitDone = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStoreError = 3;

constexpr const char* kUsage =
    R"(usage: tovik-reg [--state DIR] query KEY [NAME]
       tovik-reg [--state DIR] add KEY NAME (--string TEXT | --int N)
       tovik-reg [--state DIR] delete KEY NAME
       tovik-reg --help | --version

KEY is ROOT\path\to\key with ROOT one of HKLM, HKCU, HKEY_LOCAL_MACHINE or
HKEY_CURRENT_USER (any case), e.g. 'HKLM\Software\MarlStockclt'. Key paths
and value names ignore case.

  query KEY NAME   print the value alone (an integer in decimal)
  query KEY        print each value of the key as NAME<TAB>TYPE<TAB>VALUE,
                   TYPE being string or integer
  add              store a text or a signed 32-bit integer, creating the key
  delete           remove the value

The store is registry.db in DIR, else in the program's state folder
($TOVIK_STATE_DIR, else $TOVIK_HOME.state when TOVIK_HOME is set, else
$XDG_STATE_HOME/MarlStockclt, else ~/.local/state/MarlStockclt). Protected
values are shown as stored.

Exit status: 0 done, 1 key or value not found, 2 usage error, 3 store error.
)";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct KeyArgument {
  RegistryRoot root;
  std::string path;
  std::string text;  // as typed, for messages
};

KeyArgument ParseKey(std::string_view text) {
  const std::size_t separator = text.find('\\');
  const std::string_view root_text = text.substr(0, separator);
  const std::optional<RegistryRoot> root = tovik::platform::ParseRegistryRoot(root_text);
  if (!root)
    throw UsageError("unknown root \"" + std::string(root_text) + "\" in " + std::string(text));
  const std::string_view path =
      separator == std::string_view::npos ? std::string_view() : text.substr(separator + 1);
  return {*root, std::string(path), std::string(text)};
}

std::int32_t ParseInteger(std::string_view text) {
  std::int64_t number = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  if (text.empty() || error != std::errc() || stop != end ||
      number < std::numeric_limits<std::int32_t>::min() ||
      number > std::numeric_limits<std::int32_t>::max()) {
    throw UsageError("not a signed 32-bit integer: " + std::string(text));
  }
  return static_cast<std::int32_t>(number);
}

std::string ValueText(const RegistryValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::to_string(std::get<std::int32_t>(value));
}

const char* TypeName(const RegistryValue& value) {
  return std::holds_alternative<std::string>(value) ? "string" : "integer";
}

// what: "key KEY" or "value KEY NAME".
int NotFound(const std::string& what) {
  const std::size_t space = what.find(' ');
  std::cerr << "tovik-reg: " << what.substr(0, space) << " not found: " << what.substr(space + 1)
            << '\n';
  return kExitNotFound;
}

class Command {
 public:
  Command(std::filesystem::path state_folder, std::vector<std::string_view> args)
      : state_folder_(std::move(state_folder)), args_(std::move(args)) {}

  int Run() {
    if (args_.empty()) throw UsageError("no command given");
    const std::string_view verb = args_[0];
    if (verb == "query" && (args_.size() == 2 || args_.size() == 3)) return Query();
    if (verb == "add" && args_.size() == 5) return Add();
    if (verb == "delete" && args_.size() == 3) return Delete();
    throw UsageError("unknown command or wrong number of arguments: " + std::string(verb));
  }

 private:
  int Query() {
    const KeyArgument key = ParseKey(args_[1]);
    if (!StoreExists()) return NotFound(NotFoundSubject(key));
    RegistryStore store(StoreFile());
    if (args_.size() == 3) {
      const std::optional<RegistryValue> value = store.Read(key.root, key.path, args_[2]);
      if (!value) return NotFound(NotFoundSubject(key));
      std::cout << ValueText(*value) << '\n';
      return kExitDone;
    }
    if (!store.KeyExists(key.root, key.path)) return NotFound("key " + key.text);
    for (const auto& entry : store.ListValues(key.root, key.path)) {
      std::cout << entry.name << '\t' << TypeName(entry.value) << '\t' << ValueText(entry.value)
                << '\n';
    }
    return kExitDone;
  }

  int Add() {
    const KeyArgument key = ParseKey(args_[1]);
    RegistryValue value;
    if (args_[3] == "--string") {
      value = std::string(args_[4]);
    } else if (args_[3] == "--int") {
      value = ParseInteger(args_[4]);
    } else {
      throw UsageError("add needs --string TEXT or --int N");
    }
    tovik::platform::ProgramFolders folders;
    folders.state = state_folder_;
    tovik::platform::EnsureStateFolder(folders);  // private, as the program makes it
    RegistryStore store(StoreFile());
    store.Write(key.root, key.path, args_[2], value);
    return kExitDone;
  }

  int Delete() {
    const KeyArgument key = ParseKey(args_[1]);
    if (!StoreExists()) return NotFound(NotFoundSubject(key));
    RegistryStore store(StoreFile());
    if (!store.DeleteValue(key.root, key.path, args_[2])) return NotFound(NotFoundSubject(key));
    return kExitDone;
  }

  std::string NotFoundSubject(const KeyArgument& key) const {
    return args_.size() == 3 ? "value " + key.text + " " + std::string(args_[2])
                             : "key " + key.text;
  }

  std::filesystem::path StoreFile() const { return RegistryStore::FileIn(state_folder_); }
  // Reading never makes a store where there was none.
  bool StoreExists() const { return std::filesystem::exists(StoreFile()); }

  std::filesystem::path state_folder_;
  std::vector<std::string_view> args_;
};

int Main(std::vector<std::string_view> args) {
  // The options come before the command.
  std::optional<std::filesystem::path> state_folder;
  while (!args.empty() && args[0].starts_with("-")) {
    const std::string_view option = args[0];
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      return kExitDone;
    }
    if (option == "--version") {
      std::cout << "tovik-reg " TOVIK_VERSION "\n";
      return kExitDone;
    }
    if (option != "--state") throw UsageError("unknown option " + std::string(option));
    if (args.size() < 2 || args[1].empty()) throw UsageError("--state needs a folder");
    state_folder = std::filesystem::path(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!state_folder) state_folder = tovik::platform::ResolveProgramFolders().state;
  return Command(*state_folder, std::move(args)).Run();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    return Main(std::move(args));
  } catch (const UsageError& e) {
    std::cerr << "tovik-reg: " << e.what() << "\n\n" << kUsage;
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "tovik-reg: " << e.what() << '\n';
    return kExitStoreError;
  }
}
