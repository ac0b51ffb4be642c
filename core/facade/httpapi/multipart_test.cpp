// The streaming multipart reader: the same body must give the same parts
// whatever the block sizes it arrives in.
#include "core/facade/httpapi/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo::httpapi::internal {
namespace {

// Feeds complete bodies to MultipartParser in blocks of chosen sizes and checks the parts, data
// and final state that come out. Parse runs one body through a new parser and gathers the
// callbacks' output in a Got, where data[i] belongs to parts[i]. Part builds the text of one part,
// and the table-driven tests join such texts into bodies. Further tests check how a callback stops
// the parse and how header values are split, calling the parser and the header functions directly.
struct Got {
  std::vector<PartHeader> parts;
  std::vector<std::string> data;  // per part
  bool ok = true;
  bool complete = false;
  bool malformed = false;
};

// Feeds `body` in blocks of `block` bytes (0: all at once).
Got Parse(const std::string& boundary, const std::string& body, size_t block) {
  Got g;
  MultipartParser p(
      boundary,
      [&](const PartHeader& h) {
        g.parts.push_back(h);
        g.data.emplace_back();
        return true;
      },
      [&](const char* d, size_t n) {
        // Part data may arrive only after its part was announced; the test below keeps back() off
        // an empty vector if that order is ever broken.
        EXPECT_FALSE(g.data.empty());
        if (!g.data.empty()) g.data.back().append(d, n);
        return true;
      });
  // One more than the body size makes the loop run once, with std::min cutting the block back to
  // the whole body.
  if (block == 0) block = body.size() + 1;
  // Ends at the first refused block, so g.ok keeps the failure.
  for (size_t i = 0; i < body.size() && g.ok; i += block) {
    g.ok = p.Feed(body.data() + i, std::min(block, body.size() - i));
  }
  g.complete = p.Complete();
  g.malformed = p.Malformed();
  return g;
}

// The final line break belongs to the next delimiter and not to the data, so the caller must
// append another part or the closing "--boundary--" directly.
std::string Part(const std::string& boundary, const std::string& disposition, const std::string& data) {
  return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\nContent-Type: image/png\r\n\r\n" +
         data + "\r\n";
}

TEST(MultipartTest, SameResultForEveryBlockSize) {
  const std::string b = "XyZ-123";
  // Data that holds near-misses of the delimiter across block edges.
  std::string tricky = "a\r\n--XyZ-12\r\n-\r\r\n--XyZ-12" + std::string(300, '\r') + "\r\n--XyZ";
  struct Case {
    const char* name;
    std::string body;
    // Parallel lists with one entry per expected part.
    std::vector<std::string> names, files, data;
  };
  // In the case without headers, the line break ending the delimiter line and the one after it
  // already form the empty line. The part is announced with an empty name, and its data entry
  // stays "" because empty data causes no callback.
  const Case cases[] = {
      {"one file", Part(b, "form-data; name=\"file\"; filename=\"a.png\"", "PNGDATA") + "--" + b + "--\r\n",
       {"file"}, {"a.png"}, {"PNGDATA"}},
      {"preamble, field then file, epilogue",
       "ignored preamble\r\n" + Part(b, "form-data; name=\"note\"", "hi") +
           Part(b, "form-data; name=\"file\"; filename=\"x y.mp4\"", tricky) + "--" + b + "--\r\nepilogue",
       {"note", "file"}, {"", "x y.mp4"}, {"hi", tricky}},
      {"empty part data and no headers",
       "--" + b + "\r\n\r\n\r\n--" + b + "--", {""}, {""}, {""}},
      {"padding after the delimiter",
       "--" + b + "  \r\nContent-Disposition: form-data; name=file\r\n\r\nz\r\n--" + b + "--",
       {"file"}, {""}, {"z"}},
  };
  for (const Case& c : cases) {
    // The delimiter is CRLF, "--" and 7 boundary characters, 11 bytes in all. Sizes 1 to 8 make
    // the parser collect it over several calls, 11 matches it exactly, and 64 lets one block hold
    // data and delimiter together.
    for (size_t block : {0, 1, 2, 3, 5, 8, 11, 64}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      Got g = Parse(b, c.body, block);
      EXPECT_TRUE(g.ok);
      EXPECT_TRUE(g.complete);
      // Fatal on a mismatch, because the loop below uses the part index on the expected lists.
      ASSERT_EQ(g.parts.size(), c.names.size());
      for (size_t i = 0; i < g.parts.size(); ++i) {
        EXPECT_EQ(g.parts[i].name, c.names[i]);
        EXPECT_EQ(g.parts[i].filename, c.files[i]);
        EXPECT_EQ(g.data[i], c.data[i]);
      }
    }
  }
}

// A body that just ends early is no failure: Feed keeps returning true and only Complete() tells
// the difference, so a caller must ask it after the last block.
TEST(MultipartTest, MalformedAndUnfinishedBodies) {
  const std::string b = "bnd";
  struct Case {
    const char* name;
    std::string body;
    bool ok;        // Feed never failed
    bool complete;  // the closing delimiter was seen
  };
  // In the cap case the parser holds 2 bytes of line break and gets 3 + 16384 more, 16389 in all;
  // it fails on reaching 16388 bytes without an empty line.
  const Case cases[] = {
      {"no delimiter at all", "just text", true, false},
      {"cut inside the data", "--bnd\r\n\r\nabc", true, false},
      {"cut inside the headers", "--bnd\r\nContent-Disposition: form-da", true, false},
      {"garbage after a delimiter", "--bnd\r\n\r\nx\r\n--bndQ", false, false},
      {"header block over the cap", "--bnd\r\nX: " + std::string(MultipartParser::kMaxHeaderBytes, 'h'), false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t block : {0, 1, 7}) {
      Got g = Parse(b, c.body, block);
      EXPECT_EQ(g.ok, c.ok) << "block " << block;
      EXPECT_EQ(g.complete, c.complete) << "block " << block;
      // The callbacks in Parse return true, so a failure here can come only from the body itself.
      EXPECT_EQ(g.malformed, !c.ok) << "block " << block;
    }
  }
}

TEST(MultipartTest, CallbackStopsTheParse) {
  int data_calls = 0;
  MultipartParser p(
      "b", [](const PartHeader& h) { return h.name != "stop"; },
      [&](const char*, size_t) {
        ++data_calls;
        return true;
      });
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"stop\"\r\n\r\ndata\r\n--b--";
  // The part callback refuses the name "stop", which fails the parser before it reads the "data"
  // bytes from the same block.
  EXPECT_FALSE(p.Feed(body.data(), body.size()));
  EXPECT_TRUE(p.Stopped());
  EXPECT_FALSE(p.Malformed());
  EXPECT_EQ(data_calls, 0);
  EXPECT_FALSE(p.Feed("x", 1));  // stays stopped
}

TEST(MultipartTest, HeaderValues) {
  struct Case {
    std::string disposition;
    std::string name, filename;
  };
  // Covers a ';' inside quotes, which does not split, backslashes kept as sent, parameters in
  // either order, and names matched without regard to case.
  const Case cases[] = {
      {" form-data; name=\"file\"; filename=\"Ảnh đẹp!!.JPG\"", "file", "Ảnh đẹp!!.JPG"},
      {"form-data; filename=\"C:\\dir\\a;b.png\"; name=file", "file", "C:\\dir\\a;b.png"},
      {"form-data; NAME=\"x\"", "x", ""},
      {"form-data", "", ""},
  };
  for (const Case& c : cases) {
    PartHeader h = ParseContentDisposition(c.disposition);
    EXPECT_EQ(h.name, c.name) << c.disposition;
    EXPECT_EQ(h.filename, c.filename) << c.disposition;
  }
  // The dashes belong to the parameter value; the parser puts its own "--" in front of them.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; charset=utf-8; Boundary=\"q r\""), "q r");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), "");
  // 71 characters is one over the longest boundary accepted.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}

}  // namespace
}  // namespace kavo::httpapi::internal
