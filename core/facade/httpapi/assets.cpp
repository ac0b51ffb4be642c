// The page and its two assets, built into the program (web_assets.cpp is
// generated from web/ at build time; nothing is read from disk).
#include <algorithm>

#include "core/base/text.h"
#include "core/facade/httpapi/internal.h"

namespace kavo::httpapi::internal {

namespace {

constexpr char kPageCSP[] =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self'; "
    "script-src 'self'; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

// Sends built-in bytes as they are, straight from the program's image (no
// copy into the response body). cpp-httplib never compresses a sized content
// provider, whatever the library was built with: a build with brotli once
// spent about half a second of CPU on app.js at every load of the page.
void SendEmbedded(httplib::Response& res, const unsigned char* data, size_t size, const char* type) {
  res.set_content_provider(size, type, [data, size](size_t offset, size_t length, httplib::DataSink& sink) {
    if (offset >= size) return false;
    return sink.write(reinterpret_cast<const char*>(data) + offset, std::min(length, size - offset));
  });
}

// Whether an If-None-Match list names `etag` (weak comparison) or is "*".
bool NoneMatchHas(const std::string& header, const std::string& etag) {
  for (const std::string& item : Split(header, ",")) {
    std::string tag = TrimSpace(item);
    if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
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
  const char* etag = "";
  if (!EmbeddedFile(name, &data, &size, &etag)) {
    c.res.status = 404;
    c.res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  // "no-cache" makes the browser ask again at every load; the entity tag
  // lets it keep its copy (and the code it compiled from the script) when
  // the program still has the same file.
  SetHeader(c.res, "Cache-Control", "no-cache");
  SetHeader(c.res, "ETag", etag);
  if (NoneMatchHas(c.req.get_header_value("If-None-Match"), etag)) {
    c.res.status = 304;
    return;
  }
  c.res.status = 200;
  SendEmbedded(c.res, data, size, type);
}

void Api::AppJs(Call& c) { Asset(c, "app.js", "text/javascript; charset=utf-8"); }
void Api::AppCss(Call& c) { Asset(c, "app.css", "text/css; charset=utf-8"); }

}  // namespace kavo::httpapi::internal
