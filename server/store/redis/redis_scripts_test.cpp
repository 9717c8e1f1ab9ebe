#include "server/store/redis/redis_scripts.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/store/redis/redis_link.h"

namespace ombrix::server {
namespace {

// The names the scripts answer with are the ones the store reads: each
// script that answers a code declares the codes' Lua names with the values
// of the C++ enums, the header's length with kHeaderBytes, and the format
// bytes with ItemFormat's.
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
  const std::string formats = "local OPEN, VERIFIED, BY_VERIFIER, BY_VERIFIER_OWNED = " +
                              std::to_string(static_cast<int>(ItemFormat::kOpen)) + ", " +
                              std::to_string(static_cast<int>(ItemFormat::kVerified)) + ", " +
                              std::to_string(static_cast<int>(ItemFormat::kByVerifier)) + ", " +
                              std::to_string(static_cast<int>(ItemFormat::kByVerifierOwned)) + "\n";
  EXPECT_EQ(look, kLookLocals);
  EXPECT_EQ(commit, kCommitLocals);
  EXPECT_EQ(formats, kFormatLocals);
  // Each script that reads a format byte names the formats first.
  EXPECT_TRUE(std::string_view(kClaimLua).substr(look.size()).starts_with(formats));
  EXPECT_TRUE(std::string_view(kInspectLua).substr(look.size()).starts_with(formats));
  EXPECT_TRUE(std::string_view(kCommitLua).substr(commit.size()).starts_with(formats));
  EXPECT_TRUE(std::string_view(kPutBackLua).starts_with(formats));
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
