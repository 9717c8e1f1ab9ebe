#include "server/store/redis/redis_scripts.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/store/redis/redis_link.h"

namespace ombrix::server {
namespace {

// The names the scripts answer with are the ones the store reads: each
// script that answers a code declares the codes' Lua names with the values
// of the C++ enums, and the header's length with kHeaderBytes.
TEST(RedisScriptsTest, TheScriptsNameTheCodesTheStoreReads) {
  const std::string look = "local NO_ITEM, WRONG_PROOF, FOREIGN, WHOLE, HEAD, HEADER = " +
                           std::to_string(static_cast<int64_t>(LookCode::kNoItem)) + ", " +
                           std::to_string(static_cast<int64_t>(LookCode::kWrongProof)) + ", " +
                           std::to_string(static_cast<int64_t>(LookCode::kForeign)) + ", " +
                           std::to_string(static_cast<int64_t>(LookCode::kWhole)) + ", " +
                           std::to_string(static_cast<int64_t>(LookCode::kHead)) + ", " +
                           std::to_string(redisstore::kHeaderBytes) + "\n";
  const std::string commit = "local NAME_TAKEN, TEMPORARY_GONE, COMMITTED = " +
                             std::to_string(static_cast<int64_t>(CommitCode::kNameTaken)) + ", " +
                             std::to_string(static_cast<int64_t>(CommitCode::kTemporaryGone)) + ", " +
                             std::to_string(static_cast<int64_t>(CommitCode::kCommitted)) + "\n";
  EXPECT_EQ(look, kLookLocals);
  EXPECT_EQ(commit, kCommitLocals);
  EXPECT_TRUE(std::string_view(kClaimLua).starts_with(look));
  EXPECT_TRUE(std::string_view(kInspectLua).starts_with(look));
  EXPECT_TRUE(std::string_view(kCommitLua).starts_with(commit));
  // No bare number stands for a code or the header any more.
  for (std::string_view script : {std::string_view(kClaimLua), std::string_view(kInspectLua)}) {
    const std::string_view body = script.substr(look.size());
    EXPECT_EQ(body.find("33"), std::string_view::npos) << body;
    EXPECT_EQ(body.find("{0}"), std::string_view::npos) << body;
    EXPECT_EQ(body.find("{-"), std::string_view::npos) << body;
  }
}

}  // namespace
}  // namespace ombrix::server
