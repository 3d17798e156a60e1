// Exit codes and the error codes of failed commands.
#include "cli/cli_executor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace vlmr {
namespace {

using Json = nlohmann::json;

// An integer exitCode decides first, even 0 beside a failed result; otherwise a boolean false in
// ok gives 1, and the rest gives 0.
TEST(ExitCodes, FollowTheResult) {
  struct Case {
    Json result;
    int code;
  };
  // 4294967298 is 2^32 + 2 and is narrowed to 2. The largest unsigned value and the fraction 1.0
  // are not taken as exit codes, so ok decides. The text "false" is not a boolean and counts as no
  // failure.
  const Case cases[] = {
      {{{"ok", true}, {"exitCode", 2}}, 2},
      {{{"ok", false}}, 1},
      {{{"ok", true}}, 0},
      {Json::object(), 0},
      {{{"ok", "false"}}, 0},
      {{{"ok", false}, {"exitCode", 0}}, 0},
      {{{"exitCode", 4294967298LL}}, 2},
      {{{"exitCode", -1}}, -1},
      {{{"ok", false}, {"exitCode", std::numeric_limits<std::uint64_t>::max()}}, 1},
      {{{"ok", false}, {"exitCode", 1.0}}, 1},
      {Json("text"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_exit_code(c.result), c.code) << c.result.dump();
}

TEST(ExitCodes, FailureCodesByCommand) {
  EXPECT_EQ(cli_failure_code("convert"), "VLMR_CONVERT_FAILED");
  EXPECT_EQ(cli_failure_code("repair-tools"), "VLMR_TOOL_REPAIR_FAILED");
  EXPECT_EQ(cli_failure_code("check-update"), "VLMR_UPDATE_CHECK_FAILED");
  EXPECT_EQ(cli_failure_code("prepare-update"), "VLMR_UPDATE_PREPARE_FAILED");
  for (const char* c : {"install-update", "rollback-update", "recover-update", "update-status"})
    EXPECT_EQ(cli_failure_code(c), "VLMR_APP_INSTALL_FAILED") << c;
  // Commands without a code of their own share the general one.
  for (const char* c : {"grid", "scenes", "download", "report", "tools", "inspect"})
    EXPECT_EQ(cli_failure_code(c), "VLMR_CLI_ERROR") << c;
}

}  // namespace
}  // namespace vlmr
