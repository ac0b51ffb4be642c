// The world every security test runs against: the real program in server
// mode with a private data home, outputs root, plugins folder (dev mode,
// copies of the binary test plugin) and temporary folder, plus a secret file
// beside them that no request may ever read. Each test sees links that point
// out of the outputs root and out of a plugin folder toward that secret.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "tests/harness/harness.h"

namespace kavo::e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

class SecurityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  struct World {
    std::unique_ptr<TempDir> root;
    std::string home, outputs, plugins, tmp, secret_path;
    std::unique_ptr<CoreProcess> core;
  };
  static World* w_;

  // The secret's content: no answer may carry it.
  static constexpr char kSecret[] = "TOP-SECRET-2f9c";
  // Content of the servable output file and its path.
  static constexpr char kOutputData[] = "PNG-OUTPUT-BYTES";
  static std::string OutputFile() { return w_->outputs + "/job_1/a.png"; }

  static CoreProcess& Core() { return *w_->core; }
  static std::string Host() { return Core().HostPort(); }
  // Host and token: what the page's own requests carry.
  static Headers Auth(Headers more = {});
  // Replaces "{host}", "{port}", "{token}", "{outputs}", "{root}" in text.
  static std::string Fill(const std::string& text);

  // One request on a fresh connection; fails the test on transport errors.
  static RawResponse Send(const std::string& method, const std::string& target, const Headers& headers,
                          const std::string& body = "");
  static RawResponse Send(const RawRequest& req, Duration limit = std::chrono::seconds(60));

  // The error envelope with exactly this status, code and texts.
  static void ExpectError(const RawResponse& r, int status, int code, const std::string& message,
                          const std::string& user_message);
  // No refusal hands out the token or the secret.
  static void ExpectNothingLeaked(const RawResponse& r);
  // Plugin ids in GET /api/plugins.
  static std::vector<std::string> PluginIDs();
};

}  // namespace kavo::e2e
