// kavo-cards: a scene's text as an image card at the studio's aspect
// ratios, drawn by ImageMagick with DejaVu fonts (Vietnamese diacritics),
// over a colour or a picture the user picked.
#include <map>
#include <string>

#include "plugins/common/media.h"
#include "plugins/kit/kit.h"

namespace {

using kavo::kit::Failure;
using kavo::kit::Job;
using kavo::kit::Json;
using kavo::kit::Outcome;

// Checks the text, canvas, colours and font before any file is created, then builds one convert
// command in argv. The base layer goes in first, either a flat colour or a picture that ffmpeg has
// fitted to the canvas, and the text layer is composited over it. Both programs write to part
// paths, and the card is committed only after convert exits with 0. The result then describes the
// committed file.
constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu/";

// The input only picks a key here, so no text from the job reaches the -font argument. Returning a
// reference to the one static map also lets TitleCard compare find() with end() from a second
// call.
const std::map<std::string, std::string>& Fonts() {
  static const std::map<std::string, std::string> fonts = {
      {"sans-bold", "DejaVuSans-Bold.ttf"}, {"sans", "DejaVuSans.ttf"}, {"serif", "DejaVuSerif.ttf"},
      {"serif-bold", "DejaVuSerif-Bold.ttf"}, {"condensed", "DejaVuSansCondensed-Bold.ttf"}};
  return fonts;
}

// Accepts "#1e2A44" but not "#fff", "red" or a form with alpha, because the value is later joined
// into ImageMagick arguments.
bool IsHexColour(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (size_t i = 1; i < c.size(); i++) {
    // The cast is needed because isxdigit is undefined for a negative char, which a UTF-8 byte can
    // be.
    if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
  }
  return true;
}

// ImageMagick reads "caption:" text with its own escapes: "%" starts a
// property, "\" an escape and a leading "@" a file name. Escaped, every
// character is drawn as it is.
std::string CaptionText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c != '\r') {
      // Line feeds are kept as line breaks and carriage returns dropped, so "a\r\nb" becomes
      // "a\nb".
      out += c;
    }
  }
  // Runs after the loop so that it sees the first character kept ("\r@x" counts too) and its own
  // backslash is not doubled.
  if (!out.empty() && out[0] == '@') out = "\\" + out;
  return out;
}

Outcome TitleCard(Job& job) {
  const Json& in = job.Input();
  std::string text = in.value("text", "");
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Failure::InvalidField("text", "cần nội dung chữ");
  struct {
    int width = 0, height = 0;
  } canvas;
  if (!kavo::media::CanvasFor(in.value("ratio", "9:16"), in.value("size", "medium"), &canvas.width, &canvas.height)) {
    return Failure::InvalidField("ratio", "tỉ lệ hoặc cỡ ảnh không hỗ trợ");
  }
  std::string background = in.value("background", "#1e2a44");
  std::string colour = in.value("textColor", "#ffffff");
  if (!IsHexColour(background)) return Failure::InvalidField("background", "màu phải có dạng #rrggbb");
  if (!IsHexColour(colour)) return Failure::InvalidField("textColor", "màu phải có dạng #rrggbb");
  auto font = Fonts().find(in.value("font", "sans-bold"));
  if (font == Fonts().end()) return Failure::InvalidField("font", "phông chữ không hỗ trợ");

  auto card = kavo::kit::OutputFile::Create(job.OutputDir(), "card", ".png");
  if (!card.ok()) return card.failure();
  std::string size = std::to_string(canvas.width) + "x" + std::to_string(canvas.height);
  std::vector<std::string> argv = {"convert"};

  // A picture is first made into a PNG of the canvas size by ffmpeg (which
  // reads it as a local image only), a little darker so the text stands out.
  std::optional<kavo::kit::OutputFile> picture;
  // A missing field and an explicit null both mean the plain colour.
  if (in.contains("backgroundImage") && !in["backgroundImage"].is_null()) {
    auto path = kavo::kit::CheckInputFile("backgroundImage", in["backgroundImage"]);
    if (!path.ok()) return path.failure();
    auto info = kavo::media::Probe("backgroundImage", *path, kavo::media::Kind::kImage, job.Cancel());
    if (!info.ok()) return info.failure();
    auto bg = kavo::kit::OutputFile::Create(job.OutputDir(), "card-background", ".png");
    if (!bg.ok()) return bg.failure();
    // Held outside this block because convert reads the part file further down. It is an
    // intermediate and is not committed here.
    picture.emplace(std::move(bg.value()));
    job.Progress("render", 20, "Đang chuẩn bị ảnh nền");
    std::vector<std::string> args = kavo::media::InputArgs(*path, kavo::media::Kind::kImage);
    std::string w = std::to_string(canvas.width), h = std::to_string(canvas.height);
    // The scale covers the canvas and the crop cuts the overhang evenly: on a 720x1280 canvas, a
    // 1920x1080 picture grows to about 2276x1280 and loses its sides. Format and codec are named
    // so that they do not depend on the file name.
    args.insert(args.end(), {"-frames:v", "1", "-vf",
                             "scale=" + w + ":" + h + ":force_original_aspect_ratio=increase,crop=" + w + ":" + h +
                                 ",eq=brightness=-0.18",
                             "-f", "image2pipe", "-c:v", "png", "-y", "file:" + picture->PartPath()});
    if (auto r = kavo::media::RunFfmpeg(args, 0, job, "render", 20, 20, ""); !r.ok()) {
      return kavo::media::BlameInput({{"backgroundImage", *path, kavo::media::Kind::kImage}}, r.failure(), job.Cancel());
    }
    argv.insert(argv.end(), {"png:" + picture->PartPath()});
  } else {
    argv.insert(argv.end(), {"-size", size, "xc:" + background});
  }
  job.Progress("render", 50, "Đang vẽ chữ");
  // Whole-number percentages, multiplied before dividing: 720x1280 gives a box of 604x768. With
  // both sides set and no point size, ImageMagick picks the largest text that fits.
  std::string box = std::to_string(canvas.width * 84 / 100) + "x" + std::to_string(canvas.height * 60 / 100);
  // The parentheses make the text a separate transparent image. The first gravity centres the
  // lines in their box, the second centres the box on the base. Settings such as -size and -font
  // must come before "caption:", which uses them when it is read.
  argv.insert(argv.end(), {"(", "-size", box, "-background", "none", "-fill", colour, "-font",
                           std::string(kFontDir) + font->second, "-gravity", "center",
                           "caption:" + CaptionText(text), ")", "-gravity", "center", "-composite", "-depth", "8",
                           "png:" + card->PartPath()});
  auto run = kavo::kit::RunProgram(argv, job.Cancel());
  if (!run.ok()) return run.failure();
  // A run that is ok can still carry a non-zero exit code, so both are checked.
  if (run->exit_code != 0) {
    kavo::kit::Log(kavo::kit::Level::kError, "convert failed", {{"job", job.Id()}, {"stderr", run->stderr_tail}});
    return Failure::Internal("convert exit " + std::to_string(run->exit_code), "Không vẽ được ảnh thẻ tiêu đề");
  }
  // Must come before the result is built, which reads the size from the final path.
  if (auto c = card.value().Commit(); !c.ok()) return c.failure();
  job.Progress("done", 100, "Xong");
  Json file = {{"path", card->FinalPath()}, {"mime", "image/png"}, {"bytes", kavo::kit::FileSize(card->FinalPath())},
               {"width", canvas.width}, {"height", canvas.height}};
  return Json{{"files", {file}}};
}

}  // namespace

int main() {
  kavo::kit::Plugin plugin;
  plugin.OnCapability("image.titlecard", TitleCard);
  plugin.OnStartCheck([] { return kavo::media::MissingProgram({"convert", "ffmpeg", "ffprobe"}); });
  return plugin.Run();
}
