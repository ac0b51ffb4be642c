// The page and its two assets, built into the program (web_assets.cpp is
// generated from web/ at build time; nothing is read from disk).
#include "core/facade/httpapi/internal.h"

namespace kavo::httpapi::internal {

namespace {

constexpr char kPageCSP[] =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self'; "
    "script-src 'self'; connect-src 'self'; object-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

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
  c.res.set_content(reinterpret_cast<const char*>(data), size, "text/html; charset=utf-8");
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
  c.res.set_content(reinterpret_cast<const char*>(data), size, type);
}

void Api::AppJs(Call& c) { Asset(c, "app.js", "text/javascript; charset=utf-8"); }
void Api::AppCss(Call& c) { Asset(c, "app.css", "text/css; charset=utf-8"); }

}  // namespace kavo::httpapi::internal
