// Prompts and resources: the plugins' prompt files as MCP prompts and their
// skill documents as resources under "kavo://skills/". Nothing is cached:
// every call asks the service again.
#include <utility>

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/facade/mcp/internal.h"
#include "core/platform/fs.h"

namespace kavo::mcp {

namespace {

// Prefix of the URIs that SkillURI builds. ReadResource never takes it apart; it compares whole
// URIs, so listing and reading agree as long as both go through SkillURI.
constexpr const char* kSkillScheme = "kavo://skills/";
constexpr const char* kMarkdown = "text/markdown";
// The protocol's code for an unknown resource (the number that the core
// also uses for a required login).
constexpr int kCodeResourceNotFound = -32002;

// Backslashes as "/", cleaned lexically ("" becomes ".").
std::string CleanSlashes(const std::string& file) { return CleanPath(ReplaceAll(file, "\\", "/")); }

// Removes the prefix at most once and returns other text unchanged: "prompts/prompts/a" becomes
// "prompts/a", and "docs/a" stays as it is.
std::string StripPrefix(std::string s, std::string_view prefix) {
  if (HasPrefix(s, prefix)) s.erase(0, prefix.size());
  return s;
}

// The "name" member of params, when they parse.
std::string ParamString(std::string_view params, const char* key) {
  // Stays empty when params don't parse, aren't an object or the read fails, so callers need only
  // one check for emptiness.
  std::string value;
  auto p = ParseProtocolJson(params);
  if (!p.ok() || !p->is_object()) return value;
  if (Err e = ReadString(*p, key, &value)) value.clear();
  return value;
}

}  // namespace

// For plugin "p", the file "prompts\a\b.md" is cleaned to "prompts/a/b.md", loses its folder and
// extension, and gives "p/a/b". Files that differ only in extension share a name.
std::string PromptName(const std::string& plugin, const std::string& file) {
  std::string path = StripPrefix(CleanSlashes(file), "prompts/");
  // Without the extension of the last element.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot must come after the last slash: in "v1.2/intro" the last dot belongs to the folder,
  // and cutting there would leave "v1".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
  return plugin + "/" + path;
}

std::string SkillURI(const std::string& plugin, const std::string& file) {
  std::string path = StripPrefix(CleanSlashes(file), "skills/");
  // An empty file name arrives here as ".", because cleaning turns "" into that. Only the URI gets
  // this default; ReadResource still passes on the original s.File.
  if (path.empty() || path == ".") path = "SKILL.md";
  return kSkillScheme + plugin + "/" + path;
}

// Turns a JSON object with a non-empty "chips" array into Markdown; other input comes back byte
// for byte. Two chips, the first labelled "A" with prompt "x" and the second unlabelled with
// prompt "y", give "## A\nx\n\ny".
std::string RenderPrompt(const std::string& bytes) {
  auto parsed = ParseJson(bytes);
  if (!parsed.ok() || !parsed->is_object()) return bytes;
  const Json* chips = FindMember(*parsed, "chips");
  if (chips == nullptr || !chips->is_array() || chips->empty()) return bytes;
  std::string text;
  for (const Json& item : *chips) {
    auto chip = contract::Chip::FromJson(item);
    if (!chip.ok()) return bytes;  // a malformed chip list is plain text
    // Tests the text so far, not the position, so leading chips that add nothing leave no blank
    // lines at the top.
    if (!text.empty()) text += "\n\n";
    if (!chip->Label.empty()) text += "## " + chip->Label + "\n";
    text += chip->Prompt;
  }
  return text;
}

Answer Server::ListPrompts() {
  Json prompts = Json::array();
  auto svc = Service();
  // Without a service the answer is an empty list, not an error; GetPrompt fails in the same
  // situation.
  if (svc.ok()) {
    for (const contract::PromptInfo& p : (*svc)->Prompts()) {
      std::string description = "Prompt mẫu của plugin " + p.Plugin;
      if (!p.UsedBy.empty()) description += " (dùng cho " + p.UsedBy + ")";
      Json item = Json::object();
      item["description"] = description;
      item["name"] = PromptName(p.Plugin, p.File);
      // An untitled prompt shows its file's base name, with "." standing in for an empty file
      // name.
      item["title"] = p.Title.empty() ? BaseName(p.File.empty() ? "." : p.File) : p.Title;
      prompts.push_back(std::move(item));
    }
  }
  return Answer{Json{{"prompts", std::move(prompts)}}, std::nullopt};
}

Answer Server::GetPrompt(std::string_view params) {
  std::string name = ParamString(params, "name");
  if (name.empty()) return Fail(contract::kCodeInvalidParams, "missing prompt name");
  auto svc = Service();
  if (!svc.ok()) return Fail(contract::kCodeInternalMCP, "service unavailable: " + svc.err().Text());
  for (const contract::PromptInfo& p : (*svc)->Prompts()) {
    // The name has lost its folder prefix and extension, so it can't be turned back into a path.
    // Each listed prompt's name is rebuilt and compared instead, and the first match wins.
    if (PromptName(p.Plugin, p.File) != name) continue;
    auto bytes = (*svc)->ReadBundleFile(p.Plugin, p.File);
    if (!bytes.ok()) return Fail(contract::kCodeInternalMCP, "read prompt: " + bytes.err().Text());
    Json content = Json{{"text", RenderPrompt(*bytes)}, {"type", "text"}};
    Json message = Json::object();
    message["content"] = std::move(content);
    message["role"] = "user";
    Json result = Json::object();
    result["description"] = p.Title.empty() ? name : p.Title;
    result["messages"] = Json::array({std::move(message)});
    return Answer{std::move(result), std::nullopt};
  }
  return Fail(contract::kCodeInvalidParams, "unknown prompt: " + name);
}

Answer Server::ListResources() {
  Json resources = Json::array();
  auto svc = Service();
  // As in ListPrompts, an unavailable service gives an empty list.
  if (svc.ok()) {
    for (const contract::SkillInfo& s : (*svc)->Skills()) {
      Json item = Json::object();
      PutOmitEmpty(item, "description", s.Description);
      item["mimeType"] = kMarkdown;
      item["name"] = s.Name.empty() ? s.Plugin : s.Name;
      item["uri"] = SkillURI(s.Plugin, s.File);
      resources.push_back(std::move(item));
    }
  }
  return Answer{Json{{"resources", std::move(resources)}}, std::nullopt};
}

Answer Server::ReadResource(std::string_view params) {
  std::string uri = ParamString(params, "uri");
  if (uri.empty()) return Fail(contract::kCodeInvalidParams, "missing uri");
  auto svc = Service();
  if (!svc.ok()) return Fail(contract::kCodeInternalMCP, "service unavailable: " + svc.err().Text());
  for (const contract::SkillInfo& s : (*svc)->Skills()) {
    // The client's URI only selects an entry; the file read is the one the service listed.
    if (SkillURI(s.Plugin, s.File) != uri) continue;
    auto bytes = (*svc)->ReadBundleFile(s.Plugin, s.File);
    if (!bytes.ok()) return Fail(contract::kCodeInternalMCP, "read resource: " + bytes.err().Text());
    Json item = Json::object();
    item["mimeType"] = kMarkdown;
    item["text"] = std::move(*bytes);
    item["uri"] = uri;
    return Answer{Json{{"contents", Json::array({std::move(item)})}}, std::nullopt};
  }
  // An unknown URI has its own code and returns the URI as error data, whereas GetPrompt reports
  // an unknown name as invalid params.
  return Fail(kCodeResourceNotFound, "resource not found", Json{{"uri", uri}});
}

}  // namespace kavo::mcp
