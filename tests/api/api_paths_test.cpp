/*
 * Checks which sources an API request may read, where it may write, how a finished file becomes a
 * URL and which served files are found. Three of the tests build a PolicyTree on disk, with links
 * that lead out of the root, so the rules meet a real file system; the URL test compares plain
 * strings. Refusals come back as text inside a Result or as a status and message pair, so a
 * reworded error breaks these tests.
 */
#include "api/api_paths.h"

#include <gtest/gtest.h>

#include "api_test_support.h"

namespace vlmr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// root/uploads/a.mov, root/uploads/folder/, a link in uploads to a file
// outside, a link in output to a folder outside, and an allowed folder.
struct PolicyTree {
  // A temporary folder apart from the API root, so the links below have a target that no built-in
  // input root covers.
  testing::TempDir outside;
  testing::ApiRoot api;
  PolicyTree() {
    testing::write_file(api.root() / "uploads/a.mov", "a");
    fs::create_directories(api.root() / "uploads/folder");
    testing::write_file(outside / "secret.mov", "s");
    fs::create_symlink(outside / "secret.mov", api.root() / "uploads/link.mov");
    // Creating a link makes no parent folders, so this relies on api, built before this body runs,
    // having made output.
    fs::create_directory_symlink(outside.path(), api.root() / "output/out-link");
    // Lies in the root but in none of its input folders: being under the root is not enough.
    testing::write_file(api.root() / "notes.mov", "n");
  }
};

// Success gives an empty string, so comparing with a message also fails when the call was wrongly
// accepted.
std::string error_of(const Result<fs::path>& result) { return result ? "" : result.error(); }

TEST(InputPolicy, FilesInsideInputRootsOnly) {
  PolicyTree tree;
  const ApiState& state = tree.api.state;
  EXPECT_EQ(error_of(check_api_input_path(state, "")), "Input path is required");
  // A relative path is resolved against the root, not the working directory, and comes back in
  // full.
  auto relative = check_api_input_path(state, "uploads/a.mov");
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, tree.api.root() / "uploads/a.mov");
  const std::string outside_text = "Source is outside the allowed input directories";
  EXPECT_EQ(error_of(check_api_input_path(state, "uploads/folder")), outside_text);
  EXPECT_EQ(error_of(check_api_input_path(state, "uploads/link.mov")), outside_text);
  EXPECT_EQ(error_of(check_api_input_path(state, "notes.mov")), outside_text);
  EXPECT_EQ(error_of(check_api_input_path(state, "/dev/null")), outside_text);
  // A missing file reports the system's error instead of the refusal above, so just a part of the
  // text is compared.
  EXPECT_NE(error_of(check_api_input_path(state, "uploads/missing.mov")).find("os error 2"),
            std::string::npos);

  // Works on a copy, because the checks below still use state with its narrower list.
  ApiState allowed = state;
  allowed.input_roots.push_back(fs::canonical(tree.outside.path()));
  EXPECT_TRUE(check_api_input_path(allowed, (tree.outside / "secret.mov").native()).ok());

  // One entry of the wrong type fails the whole list, even after a good one.
  auto list = collect_api_input_paths(state, Json::array({"uploads/a.mov", 1}));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "Input path must be a string");
  EXPECT_TRUE(collect_api_input_paths(state, Json::array())->empty());
}

TEST(OutputPolicy, InsideTheOutputRootOnly) {
  PolicyTree tree;
  const ApiState& state = tree.api.state;
  const fs::path output = tree.api.root() / "output";
  EXPECT_EQ(*resolve_api_output_dir(state, std::nullopt), output);
  EXPECT_EQ(*resolve_api_output_dir(state, ""), output);
  // Neither renders nor day1 exists before this call, which has to make them.
  auto nested = resolve_api_output_dir(state, "output/renders/day1");
  ASSERT_TRUE(nested.ok()) << nested.error();
  EXPECT_EQ(*nested, output / "renders/day1");
  EXPECT_TRUE(fs::is_directory(output / "renders/day1"));
  const std::string stay = "API outputs must stay inside the output directory";
  // Names resolve against the root, so this means root/renders, not output/renders.
  EXPECT_EQ(error_of(resolve_api_output_dir(state, "renders")), stay);
  EXPECT_EQ(error_of(resolve_api_output_dir(state, "/tmp")), stay);
  // Would end at output/x, inside the root, yet a path with .. is refused all the same.
  EXPECT_EQ(error_of(resolve_api_output_dir(state, "output/renders/../x")), stay);
  // A link inside the output root leads out of it.
  EXPECT_EQ(error_of(resolve_api_output_dir(state, "output/out-link/x")), stay);
  // The refusal must come before folders are made, or x would appear behind the link.
  EXPECT_FALSE(fs::exists(tree.outside / "x"));
}

TEST(OutputUrl, PercentEncodedComponents) {
  const fs::path root = "/data";
  EXPECT_EQ(output_url_for_path(root, "/data/output/a b/é.mp4"), "/output/a%20b/%C3%A9.mp4");
  EXPECT_EQ(output_url_for_path(root, "/data/dev-samples/x%y.mov"), "/dev-samples/x%25y.mov");
  EXPECT_EQ(output_url_for_path(root, "/data/uploads/a.mov"), "");
  // output2 merely begins with the same letters as output, so whole components must match.
  EXPECT_EQ(output_url_for_path(root, "/data/output2/a.mov"), "");
  // Takes its text as one component, so the slash is escaped too.
  EXPECT_EQ(percent_encode_path("a/b~-._"), "a%2Fb~-._");
}

TEST(FileRoutes, ServedFileChecks) {
  PolicyTree tree;
  testing::write_file(tree.api.root() / "output/a b/é.mp4", "video");
  const auto check = [&](std::string_view relative) {
    const auto result = check_served_file(tree.api.state, "output", relative);
    return std::pair(result.status, result.message);
  };
  EXPECT_EQ(check("a b/é.mp4"), std::pair(200u, std::string()));
  EXPECT_EQ(check("a b//./é.mp4"), std::pair(200u, std::string()));
  for (std::string_view bad : {"../x", "a b/../../x", "/etc/passwd", "./a b/é.mp4"})
    EXPECT_EQ(check(bad), std::pair(403u, std::string("Invalid file path"))) << bad;
  // A folder and a link to an existing file outside get the same answer as a file that is not
  // there.
  for (std::string_view missing : {"none.mp4", "a b", "out-link/secret.mov"})
    EXPECT_EQ(check(missing), std::pair(404u, std::string("File not found"))) << missing;
  EXPECT_EQ(check_served_file(tree.api.state, "output", "a b/é.mp4").file->size, 5u);
}

}  // namespace
}  // namespace vlmr
