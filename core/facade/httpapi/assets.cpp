// The page and its two assets, built into the program (web_assets.cpp is
// generated from web/ at build time; nothing is read from disk).
#include <algorithm>

#include "core/facade/httpapi/internal.h"

namespace kavo::httpapi::internal {

namespace {

constexpr char kPageCSP[] =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self'; "
    "script-src 'self'; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

// Sends built-in bytes as they are. A sized content provider is what keeps
// cpp-httplib from compressing the answer itself for every request: with a
// browser's "Accept-Encoding: br" it ran brotli at its slowest setting over
// app.js (about half a second of CPU before the first byte, each load), a poor
// trade on a server that mostly talks to the same machine.
void SendEmbedded(httplib::Response& res, const unsigned char* data, size_t size, const char* type) {
  res.set_content_provider(size, type, [data, size](size_t offset, size_t length, httplib::DataSink& sink) {
    if (offset >= size) return false;
    return sink.write(reinterpret_cast<const char*>(data) + offset, std::min(length, size - offset));
  });
}

}  // namespace

void Api::Index(Call& c) {
  const unsigned char* data = nullptr;
  size_t size = 0;
  if (!EmbeddedFile("index.html", &data, &size)) {
    c.res.status = 500;
    c.res.set_content("UI missing", "text/plain; charset=utf-8");
    return;
  }
  // A session cookie: the page's own same-origin requests carry the token
  // without it ever appearing in a URL or in the page's script.
  c.res.set_header("Set-Cookie", "kavo_token=" + opts_.Token + "; Path=/; HttpOnly; SameSite=Strict");
  SetHeader(c.res, "Cache-Control", "no-store");
  SetHeader(c.res, "Content-Security-Policy", kPageCSP);
  SetHeader(c.res, "X-Frame-Options", "DENY");
  SetHeader(c.res, "Referrer-Policy", "no-referrer");
  c.res.status = 200;
  SendEmbedded(c.res, data, size, "text/html; charset=utf-8");
}

void Api::Asset(Call& c, const char* name, const char* type) {
  const unsigned char* data = nullptr;
  size_t size = 0;
  if (!EmbeddedFile(name, &data, &size)) {
    c.res.status = 404;
    c.res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  SetHeader(c.res, "Cache-Control", "no-cache");
  c.res.status = 200;
  SendEmbedded(c.res, data, size, type);
}

void Api::AppJs(Call& c) { Asset(c, "app.js", "text/javascript; charset=utf-8"); }
void Api::AppCss(Call& c) { Asset(c, "app.css", "text/css; charset=utf-8"); }

}  // namespace kavo::httpapi::internal
