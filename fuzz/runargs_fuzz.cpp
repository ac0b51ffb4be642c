// The run-argument parser: the input is a capability schema and the words
// of a command line, split at the first line feed (words separated by NUL
// bytes). Any outcome is a value or a usage error, never a crash; a
// successful parse always gives an object, and the capability's help
// prints for any schema.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/facade/cli/runargs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view schema = text.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  kavo::contract::CapabilityInfo cap;
  cap.ID = "fuzz.cap";
  cap.Plugin = "kavo-fuzz";
  cap.CLI.Name = "go";
  auto parsed = kavo::ParseJson(schema);
  if (parsed.ok()) cap.Params = *parsed;
  std::vector<std::string> words = kavo::Split(rest, std::string_view("\0", 1));
  if (!words.empty()) {
    cap.CLI.Positional = words.back();  // the last word names the positional property
    words.pop_back();
  }
  kavo::cli::InputReader read = [&](const std::string& name) -> kavo::Result<std::string> {
    return name == "-" ? std::string(schema) : kavo::Result<std::string>(kavo::Err::New("no file"));
  };
  auto args = kavo::cli::ParseRunArgs(words, read, cap);
  if (args.ok()) {
    if (!args->input.is_object()) __builtin_trap();
    (void)kavo::Dump(args->input);
  } else if (args.err().As<kavo::cli::UsageError>() == nullptr) {
    __builtin_trap();
  }
  std::ostringstream help;
  kavo::cli::PrintCapHelp(help, cap);
  return 0;
}
