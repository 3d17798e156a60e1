/*
 * Checks reading of multipart/form-data bodies at two levels. The reader tests feed bodies to
 * MultipartReader, whose sink callbacks write a log that is compared with the expected events. The
 * upload tests build bodies from small parts, push them through an UploadSession and compare the
 * status and message of the first refusal, or of the finish. They also look at the disk, since a
 * session that ends must leave no folder behind.
 */
#include "api/multipart.h"

#include <gtest/gtest.h>

#include "api/api_upload.h"
#include "api_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Turns the reader's callbacks into a log of text. The callbacks hold a pointer to this object, so
// it must stay in place for as long as a sink made from it is used.
struct Recorded {
  std::vector<std::string> log;
  MultipartSink sink() {
    return MultipartSink{
        .part_begin =
            [this](const PartHeaders& h) {
              log.push_back("begin " + h.name + (h.filename ? " file=" + *h.filename : ""));
              // An empty entry is opened for the data, so a part without any still logs three
              // entries.
              log.push_back("");
              return true;
            },
        .part_data =
            [this](std::string_view data) {
              // Pieces are joined into one entry, so the log does not depend on how the data was
              // cut.
              log.back() += data;
              return true;
            },
        .part_end =
            [this] {
              log.push_back("end");
              return true;
            },
    };
  }
};

// The file's data starts with a line break and holds two near misses of the delimiter, "\r\n--Xy"
// and "\r\n--X", which a reader must hand on as data once the next byte differs. The text before
// the first delimiter and after the last must give no events, and %22 in a filename stays as
// written.
const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"conversionType\"\r\n"
    "\r\n"
    "video-to-mp4\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"a %22b%22.mov\"\r\n"
    "Content-Type: video/quicktime\r\n"
    "\r\n"
    "\r\n--Xy data with \r\n--X inside\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(MultipartReader, SameEventsWhereverTheBodyIsSplit) {
  Recorded whole;
  MultipartReader reader("XyZ");
  ASSERT_TRUE(reader.feed(kBody, whole.sink()));
  ASSERT_TRUE(reader.complete());
  const std::vector<std::string> expected = {"begin conversionType",
                                             "video-to-mp4",
                                             "end",
                                             "begin files file=a %22b%22.mov",
                                             "\r\n--Xy data with \r\n--X inside",
                                             "end"};
  EXPECT_EQ(whole.log, expected);
  for (std::size_t cut = 0; cut <= kBody.size(); ++cut) {
    // The second cut starts at the first, so the middle piece is empty, then 7 bytes, 14 and so
    // on. Every byte position is still tried as a first cut.
    for (std::size_t cut2 = cut; cut2 <= kBody.size(); cut2 += 7) {
      Recorded split;
      MultipartReader r("XyZ");
      ASSERT_TRUE(r.feed(std::string_view(kBody).substr(0, cut), split.sink()));
      ASSERT_TRUE(r.feed(std::string_view(kBody).substr(cut, cut2 - cut), split.sink()));
      ASSERT_TRUE(r.feed(std::string_view(kBody).substr(cut2), split.sink()));
      ASSERT_TRUE(r.complete()) << cut << " " << cut2;
      ASSERT_EQ(split.log, expected) << cut << " " << cut2;
    }
  }
}

TEST(MultipartReader, MalformedAndOversizedHeaders) {
  Recorded rec;
  {
    MultipartReader r("b");
    // More bytes could still follow, so feeding succeeds and only complete() tells that the end is
    // absent.
    EXPECT_TRUE(r.feed("--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nabc", rec.sink()));
    EXPECT_FALSE(r.complete());  // truncated: the caller answers 400
  }
  {
    MultipartReader r("b");
    EXPECT_FALSE(r.feed("--b\r\nNo-Colon-Here\r\n\r\nabc\r\n--b--", rec.sink()));
  }
  {
    MultipartReader r("b");
    // A delimiter followed by other text is not accepted as one.
    EXPECT_FALSE(r.feed("--bX\r\n", rec.sink()));
  }
  {
    // A part's headers are capped, however they arrive.
    MultipartReader r("b");
    EXPECT_TRUE(r.feed("--b\r\nContent-Disposition: form-data; name=\"x\"\r\nX-Pad: ", rec.sink()));
    bool ok = true;
    // The header line never ends; the refusal must come within these 20 KiB.
    for (int i = 0; i < 20 && ok; ++i) ok = r.feed(std::string(1024, 'a'), rec.sink());
    EXPECT_FALSE(ok);
  }
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // The media type matches in any case, and a quoted boundary loses its quotes but keeps its
  // space.
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary("application/json; boundary=a"), std::nullopt);
}

// Each part carries its own opening delimiter and final line break, so parts can be joined freely
// and closed with "--B--". An empty filename is still written out, unlike an absent one, which
// makes a plain field.
std::string part(std::string_view name, std::optional<std::string_view> filename,
                 std::string_view data) {
  std::string text = "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
  if (filename) text += "; filename=\"" + std::string(*filename) + "\"";
  return text + "\r\n\r\n" + std::string(data) + "\r\n";
}

// The status and message of an upload of `body`, fed in 5-byte pieces.
std::pair<unsigned, std::string> upload(ApiState state, const std::string& body,
                                        fs::path* folder = nullptr) {
  auto started = UploadSession::start(state, "B");
  auto session = std::move(std::get<std::unique_ptr<UploadSession>>(started));
  if (folder) *folder = session->folder();
  // The delimiter "\r\n--B" is itself 5 bytes long, so it often falls across two pieces.
  for (std::size_t i = 0; i < body.size(); i += 5) {
    if (auto refused = session->feed(std::string_view(body).substr(i, 5)))
      return {refused->status, Json::parse(refused->body)["message"]};
  }
  auto decision = session->finish();
  if (auto* reply = std::get_if<ApiReply>(&decision))
    return {reply->status, Json::parse(reply->body)["message"]};
  // Status 0 stands for no reply, as no HTTP status is 0.
  return {0, "admitted"};
}

TEST(UploadSession, LimitsAtAndPastTheEdge) {
  testing::ApiRoot api;
  ApiState state = api.state;
  state.upload_limits.file_bytes = 10;
  state.upload_limits.field_bytes = 8;
  state.upload_limits.fields = 2;
  state.upload_limits.files = 2;
  const std::string end = "--B--\r\n";
  const std::string file = part("files", "a.mov", "0123456789");
  using R = std::pair<unsigned, std::string>;
  const R ok{0, "admitted"};
  EXPECT_EQ(upload(state, file + end), ok);
  // Eleven bytes against a limit of ten. The messages keep their fixed sizes although the limits
  // are lowered here.
  EXPECT_EQ(upload(state, part("files", "a.mov", "0123456789A") + end),
            R(413, "File exceeds 200 GiB"));
  EXPECT_EQ(upload(state, part("x", {}, "12345678") + file + end), ok);
  EXPECT_EQ(upload(state, part("x", {}, "123456789") + file + end),
            R(413, "Form field exceeds 64 KiB"));
  EXPECT_EQ(upload(state, part("x", {}, "1") + part("y", {}, "2") + file + end), ok);
  EXPECT_EQ(upload(state, part("x", {}, "1") + part("y", {}, "2") + part("z", {}, "3") + end),
            R(413, "Too many form fields"));
  EXPECT_EQ(upload(state, part("x", {}, "1") + part("x", {}, "2") + file + end),
            R(400, "Duplicate form field"));
  EXPECT_EQ(upload(state, part("x", {}, "\xff") + file + end),
            R(400, "invalid utf-8 sequence of 1 bytes from index 0"));
  EXPECT_EQ(upload(state, part("files", "a", "1") + part("files", "b", "2") + end), ok);
  EXPECT_EQ(upload(state, part("files", "a", "1") + part("files", "b", "2") +
                              part("files", "c", "3") + end),
            R(400, "Expected at most 256 files fields"));
  // A file under another field name gets the same answer as one file too many.
  EXPECT_EQ(upload(state, part("file", "a.mov", "1") + end),
            R(400, "Expected at most 256 files fields"));
  // A backslash is the name's own, never an escape.
  for (std::string_view unsafe : {"", ".", "..", "a/b", "a\\b", "a\\\\b", "..\\x"})
    EXPECT_EQ(upload(state, part("files", unsafe, "1") + end), R(400, "Unsafe upload filename"))
        << unsafe;
  EXPECT_EQ(upload(state, part("files", "클립 1.mov", "1") + end), ok);
  const auto twice = upload(state, part("files", "a", "1") + part("files", "a", "2") + end);
  EXPECT_EQ(twice.first, 400u);
  // Only a fragment of this message is compared.
  EXPECT_NE(twice.second.find("File exists"), std::string::npos);
  EXPECT_EQ(upload(state, part("x", {}, "1") + end), R(400, "파일이 업로드되지 않았습니다."));
  // Without the closing delimiter the body counts as cut short, though its file is whole.
  EXPECT_EQ(upload(state, file), R(400, "Error parsing `multipart/form-data` request"));
  // Nothing of any of these stays in uploads.
  EXPECT_TRUE(fs::is_empty(api.root() / "uploads"));
}

TEST(UploadSession, DeclaredLengthAndSlots) {
  testing::ApiRoot api;
  const auto status = [&](std::optional<std::string_view> length) {
    // The admission is dropped on return, so these calls do not use up the slots counted below.
    auto admitted = admit_upload(api.state, length);
    if (auto* reply = std::get_if<ApiReply>(&admitted)) return reply->status;
    return 0u;
  };
  // This is 256 times 200 GiB, the largest length let through; one byte more is refused.
  EXPECT_EQ(status("54975581388800"), 0u);
  EXPECT_EQ(status("54975581388801"), 413u);
  // A number too large for 64 bits is still a number and too long, while "12x" is treated like no
  // length at all.
  EXPECT_EQ(status("+99999999999999999999999"), 413u);
  EXPECT_EQ(status("12x"), 0u);
  EXPECT_EQ(status(std::nullopt), 0u);
  // Both results stay alive to the end of the test and hold their slots, so the third request gets
  // 503.
  auto a = admit_upload(api.state, std::nullopt);
  auto b = admit_upload(api.state, std::nullopt);
  EXPECT_EQ(status(std::nullopt), 503u);
}

TEST(UploadSession, AbandonedUploadLeavesNothing) {
  testing::ApiRoot api;
  fs::path folder;
  {
    auto started = UploadSession::start(api.state, "B");
    auto session = std::move(std::get<std::unique_ptr<UploadSession>>(started));
    folder = session->folder();
    EXPECT_FALSE(
        session->feed("--B\r\nContent-Disposition: form-data; name=\"files\"; "
                      "filename=\"a.mov\"\r\n\r\n" +
                      std::string(100000, 'v')));
    // Data reaches the disk before the part has ended, so there is something to clean up when the
    // session is destroyed without finish().
    EXPECT_TRUE(fs::exists(folder / "a.mov"));
  }
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace vlmr
