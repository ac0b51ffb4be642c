/*
 * Carries one HTTP exchange through libcurl and parses the dates that HTTP headers carry. An
 * exchange loads libcurl through Curl(), sets up an easy handle inside a private multi handle, and
 * drives it until the transfer ends. Meanwhile the callbacks turn raw header lines and body chunks
 * into calls on the caller's sink, all working on one Exchange that lives on the stack of Do. The
 * result code, the context's state and the flags in that Exchange then decide the outcome. Date
 * parsing is separate: three strict readers share a Cursor, and one range check follows them.
 */
#include "core/brain/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "core/base/text.h"
#include "core/platform/dynlib.h"

namespace kavo::brain {

// Scans in stored order, so the earliest of several equal names wins. An absent header and one
// with an empty value both give "".
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

namespace {

// libcurl is opened on the first exchange with the service, not at start:
// it and what it pulls in (TLS, Kerberos, LDAP, SSH, IDN, ...) would
// otherwise hold several MB of an idle core's memory. curl.h is included
// for types and constants only.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Opens the library, fills the function table and runs curl's global initialisation, which has to
// precede the first handle. It goes last because it is called through the table it depends on.
Result<const CurlApi*> OpenCurl() {
  auto lib = platform::DynamicLibrary::Open("libcurl.so.4");
  if (!lib.ok()) return lib.err();
  // Static because the caller receives a pointer to it that must outlive this call.
  static CurlApi api;
  Err missing;
  // Keeps the first missing symbol as the error and turns the later calls into no-ops, so one
  // check after the list is enough.
  auto Bind = [&](auto& fn, const char* name) {
    if (missing) return;
    auto p = lib->Symbol(name);
    if (!p.ok()) {
      missing = p.err();
      return;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(*p);
  };
  Bind(api.global_init, "curl_global_init");
  Bind(api.easy_init, "curl_easy_init");
  Bind(api.easy_setopt, "curl_easy_setopt");
  Bind(api.easy_cleanup, "curl_easy_cleanup");
  Bind(api.easy_strerror, "curl_easy_strerror");
  Bind(api.multi_init, "curl_multi_init");
  Bind(api.multi_add_handle, "curl_multi_add_handle");
  Bind(api.multi_remove_handle, "curl_multi_remove_handle");
  Bind(api.multi_perform, "curl_multi_perform");
  Bind(api.multi_poll, "curl_multi_poll");
  Bind(api.multi_wakeup, "curl_multi_wakeup");
  Bind(api.multi_info_read, "curl_multi_info_read");
  Bind(api.multi_strerror, "curl_multi_strerror");
  Bind(api.multi_cleanup, "curl_multi_cleanup");
  Bind(api.slist_append, "curl_slist_append");
  Bind(api.slist_free_all, "curl_slist_free_all");
  if (missing) return missing;
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Err::New(std::string("curl: initialisation failed: ") + api.easy_strerror(rc));
  }
  return &api;
}

// Loaded once per process; never destroyed, as transfers may still run
// while the process exits.
Result<const CurlApi*> Curl() {
  // The first caller runs OpenCurl while concurrent callers wait for the static to be initialised.
  // A failure is kept as well: later calls return the same error without trying again.
  static const auto* loaded = new Result<const CurlApi*>(OpenCurl());
  return *loaded;
}

// State shared with libcurl's callbacks during one exchange.
struct Exchange {
  const Context* ctx;
  const HTTPSink* sink;
  HTTPResponseHead head;
  // The pending fields collect the head being read. They move into head only once it is known to
  // be the final one, so an interim answer never reaches the sink.
  int pending_status = 0;
  std::string pending_status_text;
  Headers pending_headers;
  // Keeps the sink's head callback to one call, and later tells a failed body from a response that
  // never arrived.
  bool head_delivered = false;
  // Tells a stop requested by the sink from other write errors, as libcurl reports both with the
  // same code.
  bool sink_stopped = false;
};

// Reached from the blank line that ends a final head, from each body chunk and after a successful
// transfer. The first of these publishes the head and the others do nothing.
void DeliverHead(Exchange* x) {
  if (x->head_delivered) return;
  x->head_delivered = true;
  x->head.status = x->pending_status;
  x->head.status_text = std::move(x->pending_status_text);
  x->head.headers = std::move(x->pending_headers);
  if (x->sink->head) x->sink->head(x->head);
}

// Receives one header line per call, without a terminating NUL. It returns the full size even for
// lines it ignores, since a different count would make libcurl abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (HasPrefix(line, "HTTP/")) {
    // A new response begins (an interim 1xx answer may have come first).
    x->pending_headers.clear();
    x->pending_status = 0;
    x->pending_status_text.clear();
    auto parts = Split(line, " ");
    // "HTTP/1.1 404 Not Found" gives status 404 here and the status text "404 Not Found" below.
    if (parts.size() >= 2) x->pending_status = std::atoi(parts[1].c_str());
    if (auto sp = line.find(' '); sp != std::string_view::npos) x->pending_status_text = TrimSpace(line.substr(sp + 1));
  } else if (line.empty()) {
    // A blank line after a 1xx status delivers nothing; the next status line then clears what was
    // collected.
    if (x->pending_status >= 200) DeliverHead(x);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so "Host: a:80" keeps "a:80" as its value. Trailer lines
    // after the body also land here, but the head has been delivered by then and does not change.
    x->pending_headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// Hands the chunk on without copying it, so the view is valid only during the sink's call. Without
// a body callback the data is dropped but still counts as consumed.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  DeliverHead(x);
  if (x->sink->body && !x->sink->body(std::string_view(data, size * n))) {
    x->sink_stopped = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  return size * n;
}

// Polled by libcurl during the transfer, even when no data moves. It runs only because
// CURLOPT_NOPROGRESS is set to 0 in Do.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->ctx->IsDone() ? 1 : 0;  // non-zero aborts the transfer
}

// Holds nothing but the timeout. Each Do call creates its own handles and Exchange, so concurrent
// calls share only the loaded function table.
class CurlTransport : public HTTPTransport {
 public:
  explicit CurlTransport(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  HTTPOutcome Do(const Context& ctx, const HTTPRequest& req, const HTTPSink& sink) override {
    HTTPOutcome out;
    if (Err e = ctx.Error()) {
      out.err = e;
      return out;
    }
    // The earlier of our own limit and the context's deadline bounds the
    // exchange; remember which one it was to name a timeout correctly.
    auto limit = timeout_;
    bool limit_from_ctx = false;
    if (auto rem = ctx.Remaining()) {
      // Rounds up, so that 0.4 ms left becomes 1 ms. Rounding down would give 0, which libcurl
      // takes as no limit at all.
      auto rem_ms = std::chrono::ceil<std::chrono::milliseconds>(*rem);
      if (rem_ms.count() <= 0) {
        out.err = DeadlineError();
        return out;
      }
      // With a 60 s timeout and 100 ms left in the context, the limit becomes 100 ms and a timeout
      // counts as the context's. A zero timeout yields to any context deadline.
      if (limit.count() == 0 || rem_ms < limit) {
        limit = rem_ms;
        limit_from_ctx = true;
      }
    }

    auto loaded = Curl();
    if (!loaded.ok()) {
      out.err = loaded.err();
      return out;
    }
    const CurlApi* cu = *loaded;
    CURL* h = cu->easy_init();
    CURLM* m = cu->multi_init();
    curl_slist* hdrs = nullptr;
    // Either handle may have been created without the other, so each is released on its own.
    if (h == nullptr || m == nullptr) {
      if (h) cu->easy_cleanup(h);
      if (m) cu->multi_cleanup(m);
      out.err = Err::New("curl: cannot create a transfer handle");
      return out;
    }

    // libcurl keeps raw pointers to x and errbuf, so both must stay in place until the handle is
    // cleaned up.
    Exchange x{&ctx, &sink, {}, 0, {}, {}, false, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    cu->easy_setopt(h, CURLOPT_URL, req.url.c_str());
    cu->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    cu->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which would not work with several threads.
    cu->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    cu->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    cu->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // A proxy's CONNECT answer must not pass for the service's answer.
    cu->easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    cu->easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    cu->easy_setopt(h, CURLOPT_HEADERDATA, &x);
    cu->easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    cu->easy_setopt(h, CURLOPT_WRITEDATA, &x);
    cu->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    cu->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    cu->easy_setopt(h, CURLOPT_XFERINFODATA, &x);

    if (req.method == "HEAD") {
      cu->easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.body) {
      cu->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      // libcurl does not copy this data; the request must stay unchanged until the transfer ends.
      // The explicit size above lets a body contain NUL bytes.
      cu->easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
      // Setting POSTFIELDS makes the request a POST. This replaces just the method word, so a PUT
      // goes out as "PUT" with the same body handling.
      if (req.method != "POST") cu->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "POST") {
      // An empty body, announced as such: a server must not wait for one.
      cu->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      cu->easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else if (req.method != "GET") {
      cu->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // slist_append copies the string, so the temporary may go. The list itself is used by the
    // transfer and is freed only after the handles.
    for (const auto& [k, v] : req.headers) hdrs = cu->slist_append(hdrs, (k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    hdrs = cu->slist_append(hdrs, "Expect:");
    cu->easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

    // The multi loop lets a cancelled context wake the poll at once; the
    // progress callback then aborts the transfer.
    cu->multi_add_handle(m, h);
    // The handler may run on another thread, and multi_wakeup is the one multi call that libcurl
    // allows there. It captures m, so it has to be removed before m is cleaned up.
    auto wake_id = ctx.Done().OnFire([cu, m] { cu->multi_wakeup(m); });
    CURLcode rc = CURLE_OK;
    for (;;) {
      int running = 0;
      CURLMcode mc = cu->multi_perform(m, &running);
      if (mc != CURLM_OK) {
        // A multi error has no CURLcode of its own. This value only leads to the failure path
        // below, where the text put into errbuf becomes the message.
        rc = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", cu->multi_strerror(mc));
        break;
      }
      int queued = 0;
      bool done = false;
      // The transfer's result is found only in this message queue; multi_perform itself reports
      // success even when the transfer failed.
      while (CURLMsg* msg = cu->multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          rc = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      // Returns on socket activity, on a wakeup or after one second at the latest, and the next
      // multi_perform then moves the transfer on.
      cu->multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    ctx.Done().Remove(wake_id);
    cu->multi_remove_handle(m, h);

    // A stop asked for by the sink counts as a completed exchange. This comes before the context
    // is checked, so a context that ends just afterwards does not turn it into an error.
    if (rc == CURLE_WRITE_ERROR && x.sink_stopped) rc = CURLE_OK;
    if (rc == CURLE_OK) {
      DeliverHead(&x);  // a response without a body never reached OnBody
      out.head = x.head;
      cu->easy_cleanup(h);
      cu->multi_cleanup(m);
      cu->slist_free_all(hdrs);
      return out;
    }

    out.head = x.head;
    out.body_failed = x.head_delivered;
    // The context comes first because an abort from OnProgress would otherwise show up as a
    // generic callback error. The next branch covers libcurl's timer running out slightly before
    // the context's own.
    if (Err e = ctx.Error()) {
      out.err = e;
    } else if (rc == CURLE_OPERATION_TIMEDOUT && limit_from_ctx) {
      out.err = DeadlineError();
    } else {
      std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(cu->easy_strerror(rc));
      out.err = Err::New(Sprintf("%s %s: %s", req.method.c_str(), req.url.c_str(), why.c_str()));
    }
    cu->easy_cleanup(h);
    cu->multi_cleanup(m);
    cu->slist_free_all(hdrs);
    return out;
  }

 private:
  std::chrono::milliseconds timeout_;
};

// ---- HTTP dates ----

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Array positions serve as the parsed values. For months this matches tm_mon, which counts from 0;
// the weekday is read only to check the form.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// A strict left-to-right reader over a date text.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  // Moves on only after a full match. OneOf depends on this to try the next name from the same
  // place, and ParseAsctime to test for an optional space.
  bool Lit(std::string_view lit) {
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  // Exactly `n` digits.
  bool Digits(int n, int* out) {
    // A failure can leave the position after some digits already read, so callers give up on the
    // text instead of trying another form.
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i++] - '0');
    }
    *out = v;
    return true;
  }
  bool OneOf(const char* const* names, int count, int* out) {
    for (int k = 0; k < count; ++k) {
      if (Lit(names[k])) {
        *out = k;
        return true;
      }
    }
    return false;
  }
  bool Clock(std::tm* t) {
    return Digits(2, &t->tm_hour) && Lit(":") && Digits(2, &t->tm_min) && Lit(":") && Digits(2, &t->tm_sec);
  }
  bool End() const { return i == s.size(); }
};

// Checks upper limits only, as Digits cannot yield a negative number; tm_mon comes from OneOf and
// so fits the table. Second 60 allows for a leap second, which timegm carries into the next
// minute.
bool Valid(const std::tm& t) {
  static const int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return t.tm_mday >= 1 && t.tm_mday <= kDaysIn[t.tm_mon] && t.tm_hour <= 23 && t.tm_min <= 59 &&
         t.tm_sec <= 60;
}

// The text must match to its last character. tm_year counts from 1900, so 1994 is stored as 94.
std::optional<std::tm> ParseIMFFixdate(std::string_view text) {
  Cursor c{text};
  std::tm t{};
  int wd = 0, year = 0;
  if (c.OneOf(kDays, 7, &wd) && c.Lit(", ") && c.Digits(2, &t.tm_mday) && c.Lit(" ") &&
      c.OneOf(kMonths, 12, &t.tm_mon) && c.Lit(" ") && c.Digits(4, &year) && c.Lit(" ") && c.Clock(&t) &&
      c.Lit(" GMT") && c.End()) {
    t.tm_year = year - 1900;
    return t;
  }
  return std::nullopt;
}

// "94" is stored as 94, meaning 1994, while "15" becomes 115, meaning 2015.
std::optional<std::tm> ParseRFC850(std::string_view text) {
  Cursor c{text};
  std::tm t{};
  int wd = 0, yy = 0;
  if (c.OneOf(kLongDays, 7, &wd) && c.Lit(", ") && c.Digits(2, &t.tm_mday) && c.Lit("-") &&
      c.OneOf(kMonths, 12, &t.tm_mon) && c.Lit("-") && c.Digits(2, &yy) && c.Lit(" ") && c.Clock(&t) &&
      c.Lit(" GMT") && c.End()) {
    // Two-digit years: 69 to 99 are the 1900s, the rest the 2000s.
    t.tm_year = yy >= 69 ? yy : yy + 100;
    return t;
  }
  return std::nullopt;
}

std::optional<std::tm> ParseAsctime(std::string_view text) {
  Cursor c{text};
  std::tm t{};
  int wd = 0, year = 0;
  if (!(c.OneOf(kDays, 7, &wd) && c.Lit(" ") && c.OneOf(kMonths, 12, &t.tm_mon) && c.Lit(" "))) {
    return std::nullopt;
  }
  // The day of the month is padded with a space: "Nov  6", "Nov 16".
  if (c.Lit(" ")) {
    // In "Nov  6" the first space is read with the month and the second just above, which leaves
    // one digit. "Nov 16" has no second space and takes the two-digit branch.
    if (!c.Digits(1, &t.tm_mday)) return std::nullopt;
  } else if (!c.Digits(2, &t.tm_mday)) {
    return std::nullopt;
  }
  if (c.Lit(" ") && c.Clock(&t) && c.Lit(" ") && c.Digits(4, &year) && c.End()) {
    t.tm_year = year - 1900;
    return t;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<HTTPTransport> NewCurlTransport(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlTransport>(timeout);
}

// The forms differ right after the weekday, so at most one reader accepts a text. "Sunday,
// 06-Nov-94" fails the first reader because "Sun" is not followed by a comma.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  std::optional<std::tm> t = ParseIMFFixdate(text);
  if (!t) t = ParseRFC850(text);
  if (!t) t = ParseAsctime(text);
  if (!t || !Valid(*t)) return std::nullopt;
  std::tm copy = *t;
  // timegm reads the fields as UTC whatever the local time zone, and may normalise them in place.
  // 06 Nov 1994 08:49:37 gives 784111777.
  time_t secs = timegm(&copy);
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace kavo::brain
