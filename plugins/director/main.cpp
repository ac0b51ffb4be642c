// kavo-kling: the studio copilot's director. It speaks OpenAI-compatible
// chat completions to the endpoint and model the user sets (a model server
// on this machine works); it has no endpoint or key of its own.
//
// Methods: "kling.chat" {message, context, images, engine, directive} ->
// {reply, scenes, script}; "kling.director_info" -> the settings with the
// key masked; "kling.settings" {directorUrl, directorApiKey, directorModel}
// -> saves them. Capability "kling.script" writes a script for an idea
// into the job's folder (Markdown and JSON).
#include <curl/curl.h>

#include "plugins/director/chat.h"
#include "plugins/director/settings.h"
#include "plugins/kit/kit.h"

namespace kavo::director {

namespace {

kit::Outcome Chat(SettingsStore& store, const kit::Json& params) {
  std::string message = params.value("message", "");
  if (message.find_first_not_of(" \t\r\n") == std::string::npos) {
    return kit::Failure::InvalidField("message", "cần nội dung tin nhắn");
  }
  if (params.contains("images") && params["images"].is_array() && !params["images"].empty()) {
    // Images are not sent (most local models read text only); the model
    // learns how many there are, so a scene can point at one by position.
    message += "\n[ẢNH ĐÍNH KÈM] " + std::to_string(params["images"].size()) +
               " ảnh, đánh số từ 0; ghi startImage/tailImage là số thứ tự ảnh nếu cảnh dùng ảnh đó.";
  }
  kit::CancelFlag never;
  Settings settings = store.Load();
  auto content = Complete(settings, message, never);
  if (!content.ok()) return content.failure();
  kit::Json answer = ParseAnswer(*content);
  answer["model"] = settings.model;
  return answer;
}

kit::Outcome Script(SettingsStore& store, kit::Job& job) {
  const kit::Json& in = job.Input();
  std::string idea = in.value("idea", "");
  int count = std::clamp(in.value("scenes", 3), 1, 12);
  job.Progress("render", 10, "Đạo diễn AI đang viết kịch bản");
  std::string ask = "Viết kịch bản video gồm đúng " + std::to_string(count) + " cảnh cho ý tưởng sau:\n" + idea;
  if (in.contains("style") && in["style"].is_string() && !in["style"].get<std::string>().empty()) {
    ask += "\nPhong cách: " + in["style"].get<std::string>();
  }
  Settings settings = store.Load();
  auto content = Complete(settings, ask, job.Cancel());
  if (!content.ok()) return content.failure();
  kit::Json answer = ParseAnswer(*content);
  if (answer["script"].get<std::string>().empty()) answer["script"] = answer["reply"];

  job.Progress("postprocess", 90, "Đang lưu kịch bản");
  auto md = kit::OutputFile::Create(job.OutputDir(), "script", ".md");
  if (!md.ok()) return md.failure();
  auto js = kit::OutputFile::Create(job.OutputDir(), "script", ".json");
  if (!js.ok()) return js.failure();
  if (auto w = md.value().Write("# " + idea.substr(0, 200) + "\n\n" + answer["script"].get<std::string>() + "\n"); !w.ok()) {
    return w.failure();
  }
  if (auto w = js.value().Write(answer.dump(2) + "\n"); !w.ok()) return w.failure();
  if (job.Cancelled()) return kit::Failure::Cancelled();
  if (auto c = md.value().Commit(); !c.ok()) return c.failure();
  if (auto c = js.value().Commit(); !c.ok()) return c.failure();
  job.Progress("done", 100, "Xong");
  kit::Json files = {{{"path", md->FinalPath()}, {"mime", "text/markdown"}, {"bytes", kit::FileSize(md->FinalPath())}},
                     {{"path", js->FinalPath()}, {"mime", "application/json"}, {"bytes", kit::FileSize(js->FinalPath())}}};
  return kit::Json{{"files", files}, {"meta", {{"scenes", answer["scenes"].size()}, {"model", settings.model}}}};
}

}  // namespace

}  // namespace kavo::director

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);  // before any thread starts
  kavo::kit::Plugin plugin;
  const char* data = std::getenv("KAVO_DATA_DIR");
  kavo::director::SettingsStore store(data ? data : "");
  using kavo::kit::Json;
  using kavo::kit::Outcome;
  plugin.OnMethod("kling.chat", [&](const Json& p) { return kavo::director::Chat(store, p); });
  plugin.OnMethod("kling.director_info", [&](const Json&) -> Outcome {
    return kavo::director::SettingsStore::Info(store.Load());
  });
  plugin.OnMethod("kling.settings", [&](const Json& p) -> Outcome {
    auto saved = store.Update(p);
    if (!saved.ok()) return saved.failure();
    Json info = kavo::director::SettingsStore::Info(*saved);
    info["ok"] = true;
    info["message"] = "Đã lưu cài đặt Đạo diễn AI";
    return info;
  });
  plugin.OnCapability("kling.script", [&](kavo::kit::Job& job) { return kavo::director::Script(store, job); });
  int code = plugin.Run();
  curl_global_cleanup();
  return code;
}
