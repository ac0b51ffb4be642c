// Whole-program test harness: runs the real kavo-media program in server
// mode on a private data home, and talks to it over plain sockets, byte for
// byte, so that a test can send exactly the request an attacker would
// (no client library fixing up Host, paths or lengths).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/err.h"
#include "core/base/json.h"

namespace kavo::e2e {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies a folder tree, keeping modes (the plugin executables stay
// executable). `to` must not exist yet.
Err CopyTree(const std::string& from, const std::string& to);

// Every path below `root` (files, folders, links), relative, sorted.
std::vector<std::string> ListTree(const std::string& root);

// Runs a program to its end within `limit`; a non-zero exit is an error
// that carries the program's output.
Err RunProgram(const std::vector<std::string>& argv, Duration limit);

struct CoreOptions {
  std::string bin;      // the kavo-media program
  std::string home;     // KAVO_MEDIA_HOME
  std::string outputs;  // KAVO_MEDIA_OUTPUTS
  std::string plugins;  // --plugins-dir (dev mode); empty: <home>/plugins
  std::string tmpdir;   // TMPDIR of the program; empty: inherited
  std::vector<std::string> env;  // more "NAME=value" entries
  Duration start_limit = std::chrono::seconds(60);
};

// The program in server mode on 127.0.0.1 and a port of its choosing.
class CoreProcess {
 public:
  // Starts the program and waits until it prints its address; the local
  // token is then read from the data home.
  static Result<std::unique_ptr<CoreProcess>> Start(const CoreOptions& opts);
  ~CoreProcess();  // Stop with a short grace period
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const;
  // "127.0.0.1:<port>", the Host a browser would send.
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // True while the process runs.
  bool Alive();
  // What the program printed so far (standard output and error, first MiB).
  std::string Output();
  // The interrupt a user would send; killed when still running after `grace`.
  void Stop(Duration grace);

  class Impl;

 private:
  explicit CoreProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string token_;
};

// One HTTP answer as received.
struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
  // The body as JSON (null when it is not JSON).
  Json JsonBody() const;
};

// What to send on one fresh connection.
struct RawRequest {
  std::string bytes;          // request line, headers, blank line and any body, exactly as sent
  int64_t filler = 0;         // then this many "x" bytes...
  bool chunked_filler = false;  // ...framed as chunks, ending with the last chunk
  std::string trailer;        // then these bytes (sent inside the chunk framing when chunked)
};

// Connects to 127.0.0.1:port, sends the request while reading the answer
// (so an early refusal is seen even when the rest of a large body is then
// refused by the peer), and parses one response (Content-Length, chunked,
// or up to the end of the connection). Sending stops once the answer is
// complete.
Result<RawResponse> Exchange(int port, const RawRequest& req, Duration limit = std::chrono::seconds(60));

// Builds "METHOD target HTTP/1.1" with the headers in the given order, a
// Content-Length when a body is given (unless one is listed), and
// "Connection: close".
std::string BuildRequest(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body = "", bool with_length = true);

// A multipart/form-data body with one file part; the boundary is kBoundary.
inline constexpr char kBoundary[] = "kavo-sec-boundary-7f3a";
std::string MultipartHead(const std::string& field, const std::string& filename);
std::string MultipartTail();

}  // namespace kavo::e2e
