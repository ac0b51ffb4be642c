// The state of one command and the operations every command shares:
// obtaining the service, printing results, tables and errors.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/json.h"
#include "core/base/mutex.h"
#include "core/contract/interfaces.h"
#include "core/contract/records.h"
#include "core/facade/cli/env.h"

namespace kavo::cli {

// Aligned columns: every cell but the last of a row is padded with spaces
// to the widest cell of its column (in characters) plus two. Cells are
// separated by tabs, rows end with a line feed.
std::string FormatTable(const std::vector<std::string>& rows);

// The result object of a finished job: "jobId", "files", "meta" and each
// meta member also at the top level (the first three keep their values).
// Keys in sorted order.
Json ResultJSON(const contract::Job& job);

// Copies the job's result files into `dir` (created with its parents) and
// returns their records with the new, absolute paths. Each file is written
// as "<name>.part" and renamed into place; the first failure stops.
Result<std::vector<contract::FileOut>> CopyFiles(const contract::Job& job, const std::string& dir);
Err CopyFile(const std::string& source, const std::string& destination);

class Runner {
 public:
  Runner(Env env, Context ctx) : env_(std::move(env)), ctx_(std::move(ctx)) {}
  ~Runner();  // releases the service
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  int Dispatch(const std::vector<std::string>& args);

 private:
  using Words = std::vector<std::string>;

  // The service, obtained on first need (a failure is retried next time).
  Result<std::shared_ptr<contract::Service>> OpenService();

  int CmdCaps(const Words& words);
  int CmdRun(const Words& words);
  int CmdLogin(const Words& words);
  int CmdPlugins(const Words& words);
  int CmdDoctor(const Words& words);
  int PluginShortcut(const Words& words);
  int RunCap(contract::Service& svc, const Words& words, const contract::CapabilityInfo& cap);

  // plugins subcommands
  int PluginsList(const Words& rest);
  int PluginsAdd(const Words& rest);
  int PluginsUpdate(const Words& rest);
  int PluginsCall(const Words& rest);
  int PluginsWithId(const std::string& sub, const Words& rest);
  int MissingArgument();
  void PrintProposal(const contract::Proposal& p);

  void PrintHelp(std::ostream& w);
  int WriteJSON(const Json& value);
  void PrintError(const Err& err, const contract::CapabilityInfo* cap);
  int Fail(const Err& err);

  std::ostream& Out() { return *env_.Stdout; }
  // A whole line (or block) to standard error; safe from any task.
  void Message(const std::string& text) EXCLUDES(err_mu_);

  Env env_;
  Context ctx_;
  std::shared_ptr<contract::Service> svc_;
  std::function<void()> cleanup_;
  Mutex err_mu_;
};

}  // namespace kavo::cli
