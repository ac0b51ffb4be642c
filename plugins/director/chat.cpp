/*
 * Sends one chat request over libcurl and turns the model's reply into a fixed JSON shape.
 * Complete builds the request, runs a blocking transfer and sorts the outcome into a failure or
 * the message text; ParseAnswer then makes that text usable even when the model ignored the
 * requested format. During the transfer curl calls OnBody and OnProgress, which share an Exchange
 * on Complete's stack. The process must have initialised curl globally before the first call.
 */
#include "plugins/director/chat.h"

#include <curl/curl.h>

namespace kavo::director {

namespace {

// 4 << 20 is 4194304 bytes, the most of a response body that is kept in memory.
constexpr size_t kMaxAnswerBytes = 4 << 20;

constexpr const char* kSystemPrompt =
    "Bạn là đạo diễn của một studio làm video ngắn. Trả lời bằng tiếng Việt, CHỈ bằng một object JSON có dạng "
    "{\"reply\": \"lời nhắn ngắn cho người dùng\", \"scenes\": [{\"text\": \"nội dung cảnh 1\"}, ...], "
    "\"script\": \"toàn bộ kịch bản, các cảnh cách nhau một dòng trống\"}. Mỗi cảnh 1–3 câu, cụ thể, dễ dựng "
    "thành hình. Nếu người dùng chỉ hỏi mà không cần kịch bản, để scenes là [] và script là \"\".";

// Passed to both curl callbacks as their user pointer. cancel must be set before the transfer
// starts, because OnProgress dereferences it unchecked.
struct Exchange {
  std::string body;
  bool too_big = false;
  const kit::CancelFlag* cancel = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // Tested before appending, so body never grows past the limit; an answer of exactly that size
  // still fits.
  if (ex->body.size() + n > kMaxAnswerBytes) {
    ex->too_big = true;
    // Returning fewer bytes than were offered makes curl stop with a write error; too_big lets
    // Complete tell this from a network fault.
    return 0;  // ends the transfer
  }
  ex->body.append(data, n);
  return n;
}

// curl calls this regularly, also while waiting for data, so a cancel is noticed before the model
// answers. A non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->cancel->Cancelled() ? 1 : 0;
}

std::string EndpointOf(const std::string& url) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string suffix = "/chat/completions";
  if (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) return base;
  return base + suffix;
}

kit::Failure DirectorFailure(int code, const std::string& message, const std::string& user_message, bool retryable) {
  return kit::Failure{code, message, user_message, retryable, "", {}};
}

}  // namespace

kit::Expected<std::string> Complete(const Settings& settings, const std::string& user_text,
                                    const kit::CancelFlag& cancel) {
  if (!settings.Configured()) {
    return DirectorFailure(kit::kCodePlugin, "director_not_configured",
                           "Chưa cài đặt Đạo diễn AI. Hãy mở Cài đặt của trợ lý, nhập địa chỉ máy chủ (endpoint) "
                           "tương thích OpenAI và tên mô hình, ví dụ một máy chủ mô hình chạy trên máy này.",
                           false);
  }
  kit::Json request = {{"model", settings.model},
                       {"messages", {{{"role", "system"}, {"content", kSystemPrompt}},
                                     {{"role", "user"}, {"content", user_text}}}},
                       {"temperature", 0.7}};
  // Invalid UTF-8 in the user's text is replaced by the substitution character; the default
  // handler would throw here.
  std::string payload = request.dump(-1, ' ', false, kit::Json::error_handler_t::replace);

  CURL* curl = curl_easy_init();
  if (!curl) return kit::Failure::Internal("curl init", "Không khởi tạo được kết nối HTTP");
  Exchange ex;
  ex.cancel = &cancel;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string auth;
  if (!settings.api_key.empty()) {
    auth = "Authorization: Bearer " + settings.api_key;
    headers = curl_slist_append(headers, auth.c_str());
  }
  std::string endpoint = EndpointOf(settings.url);
  curl_easy_setopt(curl, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // the key never follows a redirect elsewhere
  // Keeps curl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl keeps only the pointer, so payload must stay alive and unchanged until the transfer is
  // over. The size is given separately, which spares curl a strlen.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  // Limits the whole exchange, connecting included. With timeout_sec at 5 it ends before the 10
  // second connect limit is reached.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout_sec) * 1000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  // Progress reporting is off by default, and without this line OnProgress would never run and
  // cancel would have no effect on the transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Stays 0 when no HTTP response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list must outlive the transfer, so it is freed only now. Both frees come before the
  // first return below, which keeps every outcome free of leaks.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Logged: the outcome only; never the endpoint's query, headers or key.
  kit::Log(kit::Level::kInfo, "director exchange", {{"curl", curl_easy_strerror(rc)}, {"status", std::to_string(status)}});

  // Checked first because an aborted transfer also leaves a curl error, which would otherwise be
  // reported as an unreachable server.
  if (cancel.Cancelled()) return kit::Failure::Cancelled();
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return DirectorFailure(kit::kCodeTransient, "director_timeout",
                           "Máy chủ mô hình không trả lời trong " + std::to_string(settings.timeout_sec) +
                               " giây. Hãy thử lại hoặc chọn mô hình nhẹ hơn.",
                           true);
  }
  // An oversized body is also a curl error, but the server was reached; it goes on to the status
  // checks and ends as a bad response.
  if (rc != CURLE_OK && !ex.too_big) {
    return DirectorFailure(kit::kCodeTransient, "director_unreachable",
                           "Không kết nối được tới máy chủ mô hình. Hãy kiểm tra địa chỉ trong Cài đặt và máy chủ đã chạy.",
                           true);
  }
  if (status == 401 || status == 403) {
    return DirectorFailure(kit::kCodePlugin, "director_unauthorized",
                           "Máy chủ mô hình từ chối khoá API (HTTP " + std::to_string(status) +
                               "). Hãy kiểm tra lại khoá trong Cài đặt.",
                           false);
  }
  if (status < 200 || status >= 300) {
    // Server errors such as 503 may pass and are marked retryable; a 404 will not mend itself. A
    // redirect such as 302 also lands here, since redirects are not followed.
    return DirectorFailure(status >= 500 ? kit::kCodeTransient : kit::kCodePlugin,
                           "director_http_" + std::to_string(status),
                           "Máy chủ mô hình báo lỗi HTTP " + std::to_string(status) + ".", status >= 500);
  }
  // An oversized body is cut short, so it is not parsed; the null value fails the shape checks
  // just as broken JSON does.
  kit::Json answer = ex.too_big ? kit::Json() : kit::Json::parse(ex.body, nullptr, false);
  const kit::Json* content = nullptr;
  if (answer.is_object() && answer.contains("choices") && answer["choices"].is_array() && !answer["choices"].empty()) {
    const kit::Json& choice = answer["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object() &&
        choice["message"].contains("content") && choice["message"]["content"].is_string()) {
      // Points into answer, so the text must be copied out before answer goes out of scope. Each
      // level is checked by type first because the server may send any JSON.
      content = &choice["message"]["content"];
    }
  }
  if (!content) {
    return DirectorFailure(kit::kCodePlugin, "director_bad_response",
                           "Máy chủ mô hình trả lời không đúng dạng chat completions của OpenAI.", false);
  }
  return content->get<std::string>();
}

kit::Json ParseAnswer(const std::string& content) {
  // The object may come bare, in a ```json fence, or with words around it.
  kit::Json j;
  // Takes the span from the first '{' to the last '}'. "Here: {"reply":"ok"} Done." yields the
  // object alone, but a stray brace in the surrounding words makes the parse fail and the whole
  // text becomes the reply.
  size_t open = content.find('{'), close = content.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    j = kit::Json::parse(content.substr(open, close - open + 1), nullptr, false);
  }
  kit::Json scenes = kit::Json::array();
  // An object with none of the three members is not treated as an answer, so its raw text is shown
  // to the user.
  if (!j.is_object() || (!j.contains("reply") && !j.contains("scenes") && !j.contains("script"))) {
    return {{"reply", content}, {"scenes", scenes}, {"script", ""}};
  }
  if (j.contains("scenes") && j["scenes"].is_array()) {
    for (const kit::Json& s : j["scenes"]) {
      if (s.is_string()) {
        scenes.push_back({{"text", s}});
      } else if (s.is_object()) {
        // A scene may carry its words under "text" or, failing that, "prompt"; scene objects where
        // the chosen value is empty are dropped below.
        kit::Json scene = {{"text", s.value("text", s.value("prompt", ""))}};
        for (const char* key : {"startImage", "tailImage"}) {
          // An image reference may be an integer position or a string; other types are left out of
          // the scene.
          if (s.contains(key) && (s[key].is_number_integer() || s[key].is_string())) scene[key] = s[key];
        }
        if (!scene["text"].get<std::string>().empty()) scenes.push_back(scene);
      }
    }
  }
  std::string script = j.contains("script") && j["script"].is_string() ? j["script"].get<std::string>() : "";
  if (script.empty()) {
    // Builds the missing script from the scenes, a blank line between them, as the system prompt
    // asks: "A" and "B" give "A\n\nB".
    for (const kit::Json& s : scenes) script += (script.empty() ? "" : "\n\n") + s["text"].get<std::string>();
  }
  std::string reply = j.contains("reply") && j["reply"].is_string() ? j["reply"].get<std::string>() : "";
  // Scenes without a reply still get a short message with their count; with no scenes either, the
  // reply stays empty.
  if (reply.empty()) reply = scenes.empty() ? "" : "Đã viết " + std::to_string(scenes.size()) + " cảnh.";
  return {{"reply", reply}, {"scenes", scenes}, {"script", script}};
}

}  // namespace kavo::director
