/*
 * Parses command-line flags straight into variables the caller owns. String and Bool register a
 * flag and store its default at once; Parse then walks the arguments, lets ParseOne consume one
 * flag at a time, and keeps the remainder for Args. The registered pointers must therefore stay
 * valid until Parse has returned.
 */
#include "cmd/kavo-media/flagset.h"

#include "core/base/text.h"

namespace kavo::cmd {

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // `def` was copied to the target first, since it is moved from here.
  flags_[name] = Flag{false, target, nullptr, std::move(def), std::move(usage)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{true, nullptr, target, def ? "true" : "false", std::move(usage)};
}

namespace {

// The result says whether `v` is a boolean word at all; the value goes to `out`, which stays
// untouched on failure.
bool ParseBool(const std::string& v, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return *out = true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

Err FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i, bool* help) {
  // Parse has already checked that this argument has at least two characters and begins with a
  // dash.
  const std::string& arg = args[*i];
  std::string body = arg.substr(1);
  if (HasPrefix(body, "-")) body = body.substr(1);
  if (body.empty() || body[0] == '-' || body[0] == '=') return Err::New("bad flag syntax: " + arg);
  // From here *i names the next argument, where a separate value would be.
  ++*i;
  std::string name = body;
  std::string value;
  bool has_value = false;
  // Only the first "=" splits: "-addr=a=b" gives the value "a=b".
  if (size_t eq = body.find('='); eq != std::string::npos) {
    name = body.substr(0, eq);
    value = body.substr(eq + 1);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked after the lookup, so a flag registered as "h" or "help" takes precedence.
    if (name == "help" || name == "h") {
      *help = true;
      return Err();
    }
    return Err::New("flag provided but not defined: -" + name);
  }
  Flag& f = it->second;
  if (f.is_bool) {
    if (!has_value) {
      *f.boolean = true;
      return Err();
    }
    if (!ParseBool(value, f.boolean)) {
      return Errorf("invalid boolean value %s for -%s: parse error", Quote(value).c_str(), name.c_str());
    }
    return Err();
  }
  if (!has_value) {
    if (*i >= args.size()) return Err::New("flag needs an argument: -" + name);
    // Taken whatever it looks like: "-addr -no-browser" sets addr to "-no-browser".
    value = args[(*i)++];
  }
  *f.str = value;
  return Err();
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as ordinary arguments and end the flags.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    bool help = false;
    if (Err e = ParseOne(args, &i, &help)) {
      err << e.Text() << "\n";
      PrintUsage(err);
      return Outcome::kError;
    }
    if (help) {
      PrintUsage(err);
      return Outcome::kHelp;
    }
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    line += "\n    \t" + ReplaceAll(f.usage, "\n", "\n    \t");
    if (f.is_bool) {
      // The default is left out when it is false or, below, empty.
      if (f.def != "false") line += " (default " + f.def + ")";
    } else if (!f.def.empty()) {
      line += " (default " + Quote(f.def) + ")";
    }
    out << line << "\n";
  }
}

}  // namespace kavo::cmd
