/*
 * Converts command words into a JSON input object under the guidance of a schema, and prints usage
 * text from that same schema. ParseSchema reduces the raw schema to property records, and Coerce
 * uses a record to convert and check one text. ParseRunArgs first walks all words, holding
 * converted flags aside, and then layers the JSON file, the bare words and the flags onto the
 * input in that order. Failures travel back as usage errors inside Result. Nothing is kept between
 * calls; the two constant word sets are the only shared data.
 */
#include "core/facade/cli/runargs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "core/base/text.h"
#include "core/facade/cli/runner.h"
#include "core/platform/fs.h"

namespace kavo::cli {

namespace {

// Matching is exact and case-sensitive, so "True" is accepted while "tRUE" and "yes" are not.
// BoolValue and Coerce share both sets, which keeps flags and other boolean values in agreement.
const std::set<std::string> kTrueWords = {"1", "t", "T", "TRUE", "true", "True"};
const std::set<std::string> kFalseWords = {"0", "f", "F", "FALSE", "false", "False"};

// A missing member and one of another type both read as "", so a malformed schema text never
// raises an error here.
std::string StringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A schema that is not an object yields a default record, which TypeName reports as "string". The
// function calls itself for "items", so nested arrays keep their element types.
PropSchema ParseProp(const Json& j) {
  PropSchema p;
  if (!j.is_object()) return p;
  if (auto it = j.find("type"); it != j.end()) p.type = *it;
  p.title = StringMember(j, "title");
  p.description = StringMember(j, "description");
  p.format = StringMember(j, "format");
  if (auto it = j.find("enum"); it != j.end() && it->is_array()) p.enumValues = *it;
  if (auto it = j.find("default"); it != j.end()) {
    p.defaultValue = *it;
    // Tells an explicit default of null from no default at all, since defaultValue is null in both
    // cases.
    p.hasDefault = true;
  }
  if (auto it = j.find("items"); it != j.end() && it->is_object()) {
    p.items = std::make_shared<PropSchema>(ParseProp(*it));
  }
  return p;
}

// The digits of a number after an optional sign "+" (which the standard
// parsers refuse); "" for a doubled sign.
std::string_view WithoutPlus(std::string_view s) {
  if (s.empty() || s[0] != '+') return s;
  s.remove_prefix(1);
  // Without this test "+-5" would lose its plus and parse as -5. A lone "+" also ends up empty,
  // and both parsers below reject empty text.
  return !s.empty() && (s[0] == '+' || s[0] == '-') ? std::string_view() : s;
}

// A number of the schema's "number" type. An integral value is kept as an
// integer so it is written without a fraction ("2", not "2.0").
std::optional<Json> ParseNumber(const std::string& text) {
  std::string_view s = WithoutPlus(text);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Parsing must consume the whole text, so "12px" fails although its start is a number. The
  // finite test is needed because from_chars accepts "inf" and "nan".
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  // The bound is 2^53, well inside int64_t, so the cast cannot overflow. "1e3" becomes the integer
  // 1000, "2.5" stays a double, and larger whole values stay doubles too.
  if (std::trunc(v) == v && std::fabs(v) <= 9007199254740992.0) return Json(static_cast<int64_t>(v));
  return Json(v);
}

std::optional<int64_t> ParseInteger(const std::string& text) {
  std::string_view s = WithoutPlus(text);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // "2.0" is refused because parsing stops at the point, and a value beyond int64_t is refused
  // through the error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The default display form of a value: texts as they are, numbers in the
// shortest general form, booleans as true/false.
std::string Display(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return FormatFloatG(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return Dump(v);
}

}  // namespace

std::string ShortPluginName(const std::string& plugin) {
  // The size test keeps a bare "kavo-" from becoming an empty name; "kavo-ab" gives "ab".
  return HasPrefix(plugin, "kavo-") && plugin.size() > 5 ? plugin.substr(5) : plugin;
}

Err MakeUsageError(std::string message) { return Err::FromPayload(std::make_shared<UsageError>(std::move(message))); }

std::string PropSchema::TypeName() const {
  if (type.is_string()) {
    std::string t = type.get<std::string>();
    return t.empty() ? "string" : t;
  }
  // ["null", "integer"] gives "integer". An empty array, one holding only "null", or one with a
  // non-string entry falls through to "string".
  if (type.is_array() && std::all_of(type.begin(), type.end(), [](const Json& t) { return t.is_string(); })) {
    for (const Json& t : type) {
      if (t.get<std::string>() != "null") return t.get<std::string>();
    }
  }
  return "string";
}

std::vector<std::string> ObjSchema::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, prop] : properties) out.push_back(name);
  return out;  // std::map keeps them sorted
}

ObjSchema ParseSchema(const Json& raw) {
  ObjSchema s;
  if (!raw.is_object()) return s;
  if (auto it = raw.find("properties"); it != raw.end() && it->is_object()) {
    for (auto p = it->begin(); p != it->end(); ++p) s.properties[p.key()] = ParseProp(p.value());
  }
  if (auto it = raw.find("required"); it != raw.end() && it->is_array()) {
    for (const Json& r : *it) {
      if (r.is_string()) s.required.push_back(r.get<std::string>());
    }
  }
  return s;
}

Result<bool> BoolValue(const std::string& name, const std::string& inline_value, bool has_inline) {
  // A flag without "=" means true. "--x=" does have an inline value, the empty text, which is in
  // neither set and so is an error.
  if (!has_inline || kTrueWords.count(inline_value)) return true;
  if (kFalseWords.count(inline_value)) return false;
  return MakeUsageError(Sprintf("--%s cần giá trị true/false, nhận %s", name.c_str(), Quote(inline_value).c_str()));
}

bool InEnum(const Json& value, const Json& enumeration) {
  const std::string encoded = Dump(value);
  for (const Json& e : enumeration) {
    if (Dump(e) == encoded) return true;
    // The encoded forms of 1 and 1.0 differ, so numbers are also compared by value. The text "1"
    // still does not match the number 1, because its encoding has quotes.
    if (value.is_number() && e.is_number() && value.get<double>() == e.get<double>()) return true;
  }
  return false;
}

std::string EnumList(const Json& enumeration) {
  std::vector<std::string> parts;
  for (const Json& e : enumeration) parts.push_back(Display(e));
  return Join(parts, ", ");
}

Result<Json> Coerce(const std::string& name, const PropSchema* schema, const std::string& text) {
  const std::string type = schema ? schema->TypeName() : "string";
  const char* n = name.c_str();
  const std::string quoted = Quote(text);
  Json value;
  if (type == "number") {
    // Surrounding spaces are dropped for numbers and integers only; booleans and plain texts are
    // taken exactly as given.
    auto v = ParseNumber(TrimSpace(text));
    if (!v) return MakeUsageError(Sprintf("--%s phải là số, nhận %s", n, quoted.c_str()));
    value = *v;
  } else if (type == "integer") {
    auto v = ParseInteger(TrimSpace(text));
    if (!v) return MakeUsageError(Sprintf("--%s phải là số nguyên, nhận %s", n, quoted.c_str()));
    value = *v;
  } else if (type == "boolean") {
    if (kTrueWords.count(text)) {
      value = true;
    } else if (kFalseWords.count(text)) {
      value = false;
    } else {
      return MakeUsageError(Sprintf("--%s cần giá trị true/false, nhận %s", n, quoted.c_str()));
    }
  } else if (type == "object" || type == "array") {
    auto parsed = ParseJson(text);
    if (!parsed.ok()) return MakeUsageError(Sprintf("--%s cần giá trị JSON hợp lệ: %s", n, parsed.err().Text().c_str()));
    value = std::move(*parsed);
  } else {
    value = text;
  }
  // The check runs after conversion so that the text "2" can match a numeric 2 in the enumeration.
  // An empty enumeration allows every value.
  if (schema && !schema->enumValues.empty() && !InEnum(value, schema->enumValues)) {
    return MakeUsageError(Sprintf("--%s không hợp lệ: %s (chọn một trong: %s)", n, quoted.c_str(),
                              EnumList(schema->enumValues).c_str()));
  }
  return value;
}

Result<std::string> ReadFileLimit(const std::string& path, int64_t limit) {
  return ReadFileLimited(path, limit);
}

Result<RunArgs> ParseRunArgs(const std::vector<std::string>& words, const InputReader& read,
                             const contract::CapabilityInfo& cap) {
  const ObjSchema schema = ParseSchema(cap.Params);
  RunArgs args;
  std::vector<std::string> bare;
  // Flag values wait in these maps because the JSON file is read after the words and replaces
  // args.input as a whole.
  std::map<std::string, Json> flags;
  std::map<std::string, Json> flag_arrays;

  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // Everything after "--" is bare, even words that look like flags.
      bare.insert(bare.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (w == "-h") {
      args.help = true;
      continue;
    }
    if (!HasPrefix(w, "--")) {
      bare.push_back(w);
      continue;
    }
    const std::string body = w.substr(2);
    // Only the first "=" splits, so "--a=b=c" gives the name "a" and the value "b=c".
    const size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    const bool has_inline = eq != std::string::npos;
    const std::string inline_value = has_inline ? body.substr(eq + 1) : "";
    // The flag's value: inline, else the next word (taken even when it
    // begins with "-").
    auto FlagValue = [&]() -> Result<std::string> {
      if (has_inline) return inline_value;
      if (i + 1 >= words.size()) return MakeUsageError("thiếu giá trị cho --" + name);
      // Advances the loop's own index so the value is not parsed again as a word. Call this at
      // most once per flag, or it would swallow a second word.
      return words[++i];
    };

    // Schema properties are looked up first, so a property named "out" or "quiet" takes the place
    // of the reserved flag.
    if (auto prop = schema.properties.find(name); prop != schema.properties.end()) {
      const std::string type = prop->second.TypeName();
      // A boolean never takes the next word: in "--x false" the flag is true and "false" becomes a
      // bare word. Use "--x=false" or "--no-x" instead.
      if (type == "boolean") {
        auto b = BoolValue(name, inline_value, has_inline);
        if (!b.ok()) return b.err();
        flags[name] = *b;
        continue;
      }
      auto text = FlagValue();
      if (!text.ok()) return text.err();
      if (type == "array") {
        auto item = Coerce(name, prop->second.items.get(), *text);
        if (!item.ok()) return item.err();
        // Repeats accumulate in order, so "--tag a --tag b" gives two items, while for other types
        // the last value wins.
        flag_arrays[name].push_back(std::move(*item));
      } else {
        auto v = Coerce(name, &prop->second, *text);
        if (!v.ok()) return v.err();
        flags[name] = std::move(*v);
      }
    } else if (name == "out" || name == "json-input") {
      auto text = FlagValue();
      if (!text.ok()) return text.err();
      (name == "out" ? args.out : args.jsonInput) = *text;
    } else if (name == "help") {
      args.help = true;
    } else if (name == "quiet") {
      auto b = BoolValue(name, inline_value, has_inline);
      if (!b.ok()) return b.err();
      args.quiet = *b;
    } else if (auto negated = HasPrefix(name, "no-") ? schema.properties.find(name.substr(3)) : schema.properties.end();
               negated != schema.properties.end() && negated->second.TypeName() == "boolean") {
      if (has_inline) return MakeUsageError("--" + name + " không nhận giá trị");
      // Stored under the property's own name, so whichever of "--x" and "--no-x" comes last
      // decides.
      flags[negated->first] = false;
    } else {
      return MakeUsageError("tham số không hỗ trợ: --" + name + " (xem: kavo-media run " + cap.ID + " --help)");
    }
  }

  // Returns before the JSON source is read, but only after all words were parsed, so a bad flag
  // beside --help is still an error.
  if (args.help) return args;

  if (!args.jsonInput.empty()) {
    auto data = read(args.jsonInput);
    if (!data.ok()) {
      return MakeUsageError("không đọc được file --json-input " + args.jsonInput + ": " + data.err().Text());
    }
    auto parsed = ParseJson(*data);
    if (!parsed.ok()) return MakeUsageError("file --json-input không phải JSON object hợp lệ: " + parsed.err().Text());
    // The file's object becomes the base, so this must run before bare words and flags are stored.
    // A JSON null is accepted and leaves the input an empty object.
    if (parsed->is_object()) {
      args.input = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return MakeUsageError("file --json-input không phải JSON object hợp lệ: " + std::string(parsed->type_name()) +
                        " is not an object");
    }
  }

  if (!bare.empty()) {
    const std::string& positional = cap.CLI.Positional;
    if (positional.empty()) {
      return MakeUsageError(cap.ID + " không nhận đối số trần: " + Quote(Join(bare, " ")));
    }
    auto found = schema.properties.find(positional);
    // A positional name missing from the properties gives a null schema and is treated as a
    // string.
    const PropSchema* prop = found == schema.properties.end() ? nullptr : &found->second;
    const std::string type = prop ? prop->TypeName() : "string";
    if (type == "array") {
      Json items = Json::array();
      for (const auto& word : bare) {
        auto item = Coerce(positional, prop->items.get(), word);
        if (!item.ok()) return item.err();
        items.push_back(std::move(*item));
      }
      args.input[positional] = std::move(items);
    } else if (type == "string") {
      // Unquoted words form one text: the words hello and world become "hello world".
      args.input[positional] = Join(bare, " ");
    } else if (bare.size() > 1) {
      // Other types take exactly one word; with 5 and 6 given, the message quotes only the surplus
      // "6".
      return MakeUsageError("thừa đối số: " + Quote(Join(std::vector<std::string>(bare.begin() + 1, bare.end()), " ")));
    } else {
      auto v = Coerce(positional, prop, bare[0]);
      if (!v.ok()) return v.err();
      args.input[positional] = std::move(*v);
    }
  }

  // Written last so flags override the layers below: a file value of 1, a bare 2 and a flag of 3
  // leave 3. A property's type sends it to just one of the two maps, so the loops cannot overwrite
  // each other.
  for (auto& [name, v] : flags) args.input[name] = std::move(v);
  // The collected items replace an array from the file or the bare words; they are not appended to
  // it.
  for (auto& [name, items] : flag_arrays) args.input[name] = std::move(items);
  return args;
}

void PrintCapHelp(std::ostream& out, const contract::CapabilityInfo& cap) {
  const ObjSchema schema = ParseSchema(cap.Params);
  const std::string positional = cap.CLI.Positional.empty() ? "" : " <" + cap.CLI.Positional + ">";
  std::string text = cap.Title + "\n";
  if (!cap.Description.empty()) text += cap.Description + "\n";
  text += "\nCách dùng:\n  kavo-media run " + cap.ID + positional + " [--field giá-trị ...]\n";
  if (!cap.CLI.Name.empty()) {
    text += "  kavo-media " + ShortPluginName(cap.Plugin) + " " + cap.CLI.Name + positional + " [...]\n";
  }
  text += "\nTham số:\n";

  std::set<std::string> required(schema.required.begin(), schema.required.end());
  std::vector<std::string> names = schema.Names();
  // Moves required properties to the front and keeps each group sorted: a, b, c with c required
  // becomes c, a, b.
  std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return required.count(n) > 0; });
  std::vector<std::string> rows;
  for (const auto& name : names) {
    const PropSchema& p = schema.properties.at(name);
    const std::string type = p.TypeName();
    std::string flag;
    if (type == "array") {
      // Shows the type of one item, since each use of the flag supplies a single element.
      flag = "--" + name + " <" + (p.items ? p.items->TypeName() : std::string("string")) + "> (lặp lại)";
    } else if (type == "boolean") {
      flag = "--" + name + " / --no-" + name;
    } else {
      flag = "--" + name + " <" + type + ">";
    }
    std::vector<std::string> notes;
    if (required.count(name)) notes.push_back("bắt buộc");
    if (!p.enumValues.empty()) notes.push_back("chọn: " + EnumList(p.enumValues));
    if (p.hasDefault) notes.push_back("mặc định: " + Display(p.defaultValue));
    if (HasPrefix(p.format, "file-")) notes.push_back("đường dẫn file");
    std::string what = p.description.empty() ? p.title : p.description;
    // The space is added only after existing text, so a property without a description starts
    // directly with its notes in brackets.
    if (!notes.empty()) what += (what.empty() ? "" : " ") + std::string("(") + Join(notes, "; ") + ")";
    rows.push_back("  " + flag + "\t" + what);
  }
  rows.push_back("  --json-input <file>\tđọc input từ file JSON (\"-\" = stdin); flag ghi đè");
  rows.push_back("  --out <dir>\tsao chép file kết quả vào thư mục");
  rows.push_back("  --quiet\tkhông in tiến trình");
  text += FormatTable(rows);
  out << text;
}

}  // namespace kavo::cli
