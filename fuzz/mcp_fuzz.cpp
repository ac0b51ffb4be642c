// The MCP session over arbitrary input: it never crashes, writes nothing but
// whole JSON-RPC lines, and answers every request that carries an id exactly
// once (requests named by a cancellation may go unanswered).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/io.h"
#include "core/base/json.h"
#include "core/contract/interfaces.h"
#include "core/facade/mcp/server.h"

namespace {

using namespace kavo;

class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string data) : data_(std::move(data)) {}
  // With n of at least 7, 16 bytes come out as 7, 7, 2 and then 0; the zero count is the only sign
  // of the end.
  Result<size_t> Read(char* buf, size_t n) override {
    // Small reads, so that lines cross buffer boundaries.
    size_t k = std::min({n, data_.size() - at_, size_t{7}});
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

class MemoryWriter : public Writer {
 public:
  Err Write(std::string_view data) override {
    // Keeps two writes from mixing their bytes; text_ itself is read without the lock, after Serve
    // has returned.
    std::lock_guard<std::mutex> l(mu_);
    text_.append(data);
    return Err();
  }
  std::string text_;

 private:
  std::mutex mu_;
};

// Answers at once: one catalogue entry, jobs that finish with one progress
// update, empty bundles.
class InstantService : public contract::Service {
 public:
  InstantService() {
    contract::CapabilityInfo c;
    c.ID = "echo.image";
    c.Plugin = "echo";
    c.MCPName = "echo_image";
    c.MCPExpose = true;
    c.State = contract::kTileReady;
    c.Params = Json{{"type", "object"}, {"properties", {{"p", {{"format", "file"}, {"x-a", 1}}}}}};
    caps_ = std::make_shared<const std::vector<contract::CapabilityInfo>>(std::vector{c});
  }
  contract::CapabilityList Capabilities() override { return caps_; }
  contract::JobOutcome Invoke(const Context&, const std::string& cap, const Json& input,
                              contract::ProgressSink sink) override {
    // The sink may be empty, so it is tested first. The update is sent from inside the call,
    // before the finished job is returned.
    if (sink) sink(contract::ProgressParams{"job_f", "render", 50, "m", 0, ""});
    contract::Job j;
    j.ID = "job_f";
    j.Capability = cap;
    j.Input = input;
    j.Status = contract::kJobDone;
    j.Result = contract::GenerateResult{{contract::FileOut{"/out/a b.png", "", 1, 0, 0, 0, {}}}, Json()};
    return j;
  }
  Result<contract::Job> Submit(const std::string&, const Json&) override { return contract::Job{}; }
  // Fails for every id, even the "job_f" that Invoke hands out, so a job's result is available
  // only from Invoke's return value.
  Result<contract::Job> Job(const std::string&) override { return contract::NewError(-32025, "job_not_found"); }
  Err Login(const Context&, const std::string&) override { return Err(); }
  std::vector<contract::PluginInfo> Plugins() override { return {}; }
  std::vector<contract::PromptInfo> Prompts() override { return {{"echo", "prompts/a.md", "", ""}}; }
  std::vector<contract::SkillInfo> Skills() override { return {{"echo", "", "", "skills/SKILL.md"}}; }
  // Ignores both arguments: the prompt path and the skill path listed above read as the same JSON
  // text.
  Result<std::string> ReadBundleFile(const std::string&, const std::string&) override {
    return std::string(R"({"chips":[{"label":"a","prompt":"b"}]})");
  }
  Err Cancel(const std::string&) override { return Err(); }
  Err Close(const Context&) override { return Err(); }
  Result<contract::Proposal> Install(const Context&, const std::string&) override { return Err::New("no"); }
  Result<contract::Proposal> Proposal(const std::string&) override { return Err::New("no"); }
  Err Remove(const Context&, const std::string&, bool) override { return Err(); }
  Err RestartPlugin(const Context&, const std::string&) override { return Err(); }
  Err SetEnabled(const Context&, const std::string&, bool) override { return Err(); }
  Result<contract::Subscription> Subscribe(const std::string&) override { return Err::New("no"); }
  std::vector<contract::Tile> Tiles() override { return {}; }

 private:
  contract::CapabilityList caps_;
};

// Returns a view into the caller's text, which must outlive it. A line of nothing but white space
// comes back empty and is skipped by the caller.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// What the input asks for, read independently of the server: how many
// requests carry each id (as re-encoded JSON), and the ids that some
// cancellation names.
void Expect(const Json& message, std::map<std::string, int>* requests, std::set<std::string>* cancelled) {
  if (!message.is_object()) return;
  const Json* method = FindMember(message, "method");
  const Json* version = FindMember(message, "jsonrpc");
  // A message that stops here or at the next check is not counted, so an answer bearing its id
  // traps unless a counted request has the same id.
  if (method == nullptr || !method->is_string() || method->get<std::string>().empty()) return;
  if (version != nullptr && !version->is_null() && !version->is_string()) return;
  const Json* id = FindMember(message, "id");
  // Keys are the encoded JSON, so the number 1 and the string "1" stay distinct. A null id counts
  // as no id.
  if (id != nullptr && !id->is_null()) (*requests)[Dump(*id)]++;
  // Reached after the count above, so a cancellation that carries an id of its own also has to be
  // answered.
  if (*method == "notifications/cancelled") {
    const Json* params = FindMember(message, "params");
    const Json* target = params != nullptr && params->is_object() ? FindMember(*params, "requestId") : nullptr;
    if (target != nullptr) cancelled->insert(Dump(*target));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, int> requests;
  std::set<std::string> cancelled;
  size_t start = 0;
  // The loop ends at the break: after a final line feed, start equals the size and one last empty
  // line is looked at and skipped.
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    std::string_view line = Trim(std::string_view(input).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (!line.empty()) {
      auto parsed = ParseJson(line);
      // Each element of a batch counts as its own message. A line that does not parse adds no
      // expectation, and an array whose first byte is not '[' goes to Expect whole, which ignores
      // it.
      if (parsed.ok() && line.front() == '[' && parsed->is_array()) {
        for (const Json& m : *parsed) Expect(m, &requests, &cancelled);
      } else if (parsed.ok()) {
        Expect(*parsed, &requests, &cancelled);
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }

  auto svc = std::make_shared<InstantService>();
  contract::Connector connect = [svc](const Context&) -> Result<contract::Connection> {
    return contract::Connection{svc, nullptr};
  };
  MemoryReader in(input);
  MemoryWriter out;
  Err e = mcp::Serve(Context::Background(), in, out, Logger(), connect, "fuzz");
  // Bad input must be dealt with inside the session; reaching the end of the reader has to count
  // as a normal finish.
  if (e) __builtin_trap();

  std::map<std::string, int> answered;
  start = 0;
  const std::string& text = out.text_;
  // This check also guarantees that the find in the loop below succeeds, since a line feed is left
  // whenever start is short of the end.
  if (!text.empty() && text.back() != '\n') __builtin_trap();
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    auto line = ParseJson(std::string_view(text).substr(start, nl - start));
    // The object test must come before the lookup, because indexing another kind of value by key
    // throws. A missing "jsonrpc" is inserted as null, which differs from "2.0" and traps.
    if (!line.ok() || !line->is_object() || (*line)["jsonrpc"] != "2.0") __builtin_trap();
    if (line->contains("id")) {
      // Answers with a null id are allowed but not counted, as they cannot be matched to a
      // request.
      if (!(*line)["id"].is_null()) answered[Dump((*line)["id"])]++;
    } else if (!line->contains("method")) {
      __builtin_trap();  // neither a response nor a notification
    }
    start = nl + 1;
  }
  // Upper bound, cancelled ids included: if id 7 was sent twice, two answers pass and a third
  // traps, as does an answer to an id that was not sent.
  for (const auto& [id, n] : answered) {
    auto it = requests.find(id);
    if (it == requests.end() || n > it->second) __builtin_trap();
  }
  for (const auto& [id, n] : requests) {
    // Lower bound for ids no cancellation names; answered[id] yields 0 when there was no answer,
    // so silence traps. Cancellations are gathered over the whole input whatever their place: if
    // id 7 was sent twice and cancelled once, zero, one or two answers all pass.
    if (cancelled.count(id) == 0 && answered[id] != n) __builtin_trap();
  }
  return 0;
}
