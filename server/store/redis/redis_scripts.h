// The Lua scripts of the Redis store, for the steps that must be atomic
// across every server sharing the Redis and that no one native command does.
// Items and temporaries are strings of a 33-byte header (a format byte, then
// the verifier or zeros) followed by the body; see redis_store.h for the keys
// and for what the common claim does without a script.
#ifndef OMBRIX_SERVER_STORE_REDIS_REDIS_SCRIPTS_H_
#define OMBRIX_SERVER_STORE_REDIS_REDIS_SCRIPTS_H_

#include <cstdint>

namespace ombrix::server {

// What the scripts answer, named the same on both sides: each script that
// answers one of these begins with the Lua locals of the same names and
// values (a test holds the two together), and the header's length is
// HEADER there and redisstore::kHeaderBytes (redis_link.h) here.
//
// The claim's and the look's first element.
enum class LookCode : int64_t {
  kForeign = -2,     // FOREIGN: a key under the item's name that is no item of this store
  kWrongProof = -1,  // WRONG_PROOF: the item has a verifier the proof does not match
  kNoItem = 0,       // NO_ITEM
  kWhole = 1,        // WHOLE: {WHOLE, size, body}, a small item whole
  kHead = 2,         // HEAD: {HEAD, size, head}, the opening bytes of a larger one
};
// The commit's answer.
enum class CommitCode : int64_t {
  kNameTaken = -1,      // NAME_TAKEN: an item has the name already
  kTemporaryGone = 0,   // TEMPORARY_GONE: the upload's temporary expired
  kCommitted = 1,       // COMMITTED
};
// An item's format byte, the first of its header.
enum class ItemFormat : uint8_t {
  kOpen = 0,              // OPEN: no verifier; under <prefix>{<id>} itself
  kVerified = 1,          // VERIFIED: a verifier, under <prefix>{<id>} itself
  kByVerifier = 2,        // BY_VERIFIER: under its verifier's key, <prefix>{<id>} the marker
  kByVerifierOwned = 3,   // BY_VERIFIER_OWNED: the same, with an owner record
};
inline constexpr char kLookLocals[] = "local NO_ITEM, WRONG_PROOF, FOREIGN, WHOLE, HEAD, HEADER = 0, -1, -2, 1, 2, 33\n";
inline constexpr char kFormatLocals[] = "local OPEN, VERIFIED, BY_VERIFIER, BY_VERIFIER_OWNED = 0, 1, 2, 3\n";
inline constexpr char kCommitLocals[] = "local NAME_TAKEN, TEMPORARY_GONE, COMMITTED = -1, 0, 1\n";

// One piece of an upload: KEYS[1] the temporary; ARGV the first-piece flag,
// the piece, the time-to-live in ms, the placeholder header. 0 when the
// temporary has expired (or, for a first piece, exists already).
inline constexpr const char* kAppendLua = R"lua(
if ARGV[1] == '1' then
  if not redis.call('SET', KEYS[1], ARGV[4], 'NX', 'PX', ARGV[3]) then return 0 end
elseif redis.call('PEXPIRE', KEYS[1], ARGV[3]) == 0 then
  return 0
end
redis.call('APPEND', KEYS[1], ARGV[2])
return 1
)lua";

// The commit of an upload that went in pieces: KEYS the temporary, the
// item's name (<prefix>{<id>}), its owner record and the key it goes to
// (for an item under its verifier; else the name again); ARGV the header,
// the last piece, the item's time-to-live in ms, then (for an item with an
// owner, else '') the owner's verifier, the expiry in ms since the epoch
// and the time the record goes. The item appears whole, with its verifier,
// its marker, its time-to-live and its owner, or not at all. NAME_TAKEN when
// the item's name is taken, TEMPORARY_GONE when the temporary has expired.
inline constexpr const char* kCommitLua = R"lua(local NAME_TAKEN, TEMPORARY_GONE, COMMITTED = -1, 0, 1
local OPEN, VERIFIED, BY_VERIFIER, BY_VERIFIER_OWNED = 0, 1, 2, 3
if redis.call('EXISTS', KEYS[2]) == 1 then
  redis.call('DEL', KEYS[1])
  return NAME_TAKEN
end
if redis.call('EXISTS', KEYS[1]) == 0 then return TEMPORARY_GONE end
if #ARGV[2] > 0 then redis.call('APPEND', KEYS[1], ARGV[2]) end
redis.call('SETRANGE', KEYS[1], 0, ARGV[1])
local home = KEYS[2]
if string.byte(ARGV[1], 1) >= BY_VERIFIER then
  home = KEYS[4]
  redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[3])
end
redis.call('RENAME', KEYS[1], home)
redis.call('PEXPIRE', home, ARGV[3])
if ARGV[4] ~= '' then
  redis.call('HSET', KEYS[3], 'v', ARGV[4], 'e', ARGV[5], 's', 'waiting', 't', '0')
  redis.call('PEXPIREAT', KEYS[3], ARGV[6])
end
return COMMITTED
)lua";

// What the owner asks: KEYS the item's name, its owner record and where
// its body is (its verifier's key, as its marker names it; else the name
// again); ARGV SHA-256 of the owner's token, the time in ms since the
// epoch, '1' to take the item back. Returns {0} when there is neither, {-1}
// when the token is not the owner's (or the item has none), else {1,
// expiry, state, time, bytes, time-to-live}. An item gone while its record
// says it waits, and its marker still there before its expiry, was claimed
// (its record not yet told: the marker goes only once the download is
// through, after the record was); gone with its marker, it has expired. A
// revoke removes a waiting item (of `bytes` bytes of body with
// `time-to-live` ms left; both -1 in every other answer) and records that.
inline constexpr const char* kOwnerLua = R"lua(local HEADER = 33
local o = redis.call('HMGET', KEYS[2], 'v', 'e', 's', 't')
if not o[1] then
  if redis.call('EXISTS', KEYS[1]) == 1 then return {-1} end
  return {0}
end
if o[1] ~= ARGV[1] then return {-1} end
if o[3] ~= 'waiting' then return {1, o[2], o[3], o[4], -1, -1} end
if redis.call('EXISTS', KEYS[3]) == 0 then
  if tonumber(ARGV[2]) < tonumber(o[2]) and redis.call('EXISTS', KEYS[1]) == 1 then
    return {1, o[2], 'delivered', ARGV[2], -1, -1}
  end
  redis.call('HSET', KEYS[2], 's', 'expired', 't', o[2])
  return {1, o[2], 'expired', o[2], -1, -1}
end
if ARGV[3] ~= '1' then return {1, o[2], 'waiting', '0', -1, -1} end
local bytes = redis.call('STRLEN', KEYS[3]) - HEADER
local ttl = redis.call('PTTL', KEYS[3])
redis.call('DEL', KEYS[1], KEYS[3])
redis.call('HSET', KEYS[2], 's', 'revoked', 't', ARGV[2])
return {1, o[2], 'revoked', ARGV[2], bytes, ttl}
)lua";

// The claim where the common one (a RENAME of the key under the proof's
// verifier) found nothing: KEYS the item's name, this request's claim key,
// the item's owner record and the key under the proof's verifier (the name
// again without a proof); ARGV SHA-256 of the proof ("" without one), the
// head length, the time in ms since the epoch (which a waiting owner record
// takes as the delivery's; a put-back undoes that). It tells a wrong proof
// (the marker holds another verifier) from an item gone, and claims an item
// kept under its name (one without a verifier, or one stored before items
// went under their verifiers). Returns {NO_ITEM}, {WRONG_PROOF}, {FOREIGN},
// or {WHOLE, size, body, time-to-live} (a small item, whole) or {HEAD, size,
// head, time-to-live}; the time-to-live is -1 for an item the usage counts
// have never seen. Checked and moved in one step, so exactly one claim
// wins. The item always moves aside to the claim key, keeping its
// time-to-live, and is deleted only once its server has the reply: a claim
// whose reply never arrives can then be put back as it was (kPutBackLua).
// The comparison is not constant-time: it runs inside Redis, on a hash of
// the proof, behind a network round trip, and learning how much of a
// verifier matches the hash of a guess tells nothing about the proof.
inline constexpr const char* kClaimLua = R"lua(local NO_ITEM, WRONG_PROOF, FOREIGN, WHOLE, HEAD, HEADER = 0, -1, -2, 1, 2, 33
local OPEN, VERIFIED, BY_VERIFIER, BY_VERIFIER_OWNED = 0, 1, 2, 3
local hdr = redis.call('GETRANGE', KEYS[1], 0, HEADER - 1)
if #hdr == 0 then return {NO_ITEM} end
local format = string.byte(hdr, 1)
if #hdr < HEADER or format > BY_VERIFIER_OWNED then return {FOREIGN} end
local source = KEYS[1]
if format >= BY_VERIFIER then
  if string.sub(hdr, 2) ~= ARGV[1] then return {WRONG_PROOF} end
  if redis.call('EXISTS', KEYS[4]) == 0 then return {NO_ITEM} end
  source = KEYS[4]
elseif format == VERIFIED and string.sub(hdr, 2) ~= ARGV[1] then
  return {WRONG_PROOF}
end
local size = redis.call('STRLEN', source) - HEADER
local n = tonumber(ARGV[2])
local ttl = redis.call('PTTL', source)
-- The usage counts never had an item stored before items went under their
-- verifiers: its claim takes nothing off them.
if format == VERIFIED then ttl = -1 end
redis.call('RENAME', source, KEYS[2])
if redis.call('HGET', KEYS[3], 's') == 'waiting' then
  redis.call('HSET', KEYS[3], 's', 'delivered', 't', ARGV[3])
end
if size <= n then return {WHOLE, size, redis.call('GETRANGE', KEYS[2], HEADER, -1), ttl} end
return {HEAD, size, redis.call('GETRANGE', KEYS[2], HEADER, HEADER - 1 + n), ttl}
)lua";

// Puts a claim whose reply was lost back: KEYS the claim key, the item's
// name, its owner record (which waits again) and the key under its
// verifier, where an item of those formats goes back to. Does nothing when
// the claim never ran or its item is gone; safe to run twice.
inline constexpr const char* kPutBackLua = R"lua(local OPEN, VERIFIED, BY_VERIFIER, BY_VERIFIER_OWNED = 0, 1, 2, 3
local format = string.byte(redis.call('GETRANGE', KEYS[1], 0, 0))
if not format then return 0 end
local home = KEYS[2]
if format >= BY_VERIFIER then home = KEYS[4] end
local back = redis.call('RENAMENX', KEYS[1], home)
if back == 1 and redis.call('HGET', KEYS[3], 's') == 'delivered' then
  redis.call('HSET', KEYS[3], 's', 'waiting', 't', '0')
end
return back
)lua";

// A HEAD's look where the common one (under the proof's verifier) found
// nothing: KEYS the item's name and the key under the proof's verifier; as
// the claim, without moving anything. {WHOLE, size, head}.
inline constexpr const char* kInspectLua = R"lua(local NO_ITEM, WRONG_PROOF, FOREIGN, WHOLE, HEAD, HEADER = 0, -1, -2, 1, 2, 33
local OPEN, VERIFIED, BY_VERIFIER, BY_VERIFIER_OWNED = 0, 1, 2, 3
local hdr = redis.call('GETRANGE', KEYS[1], 0, HEADER - 1)
if #hdr == 0 then return {NO_ITEM} end
local format = string.byte(hdr, 1)
if #hdr < HEADER or format > BY_VERIFIER_OWNED then return {FOREIGN} end
local source = KEYS[1]
if format >= BY_VERIFIER then
  if string.sub(hdr, 2) ~= ARGV[1] then return {WRONG_PROOF} end
  if redis.call('EXISTS', KEYS[2]) == 0 then return {NO_ITEM} end
  source = KEYS[2]
elseif format == VERIFIED and string.sub(hdr, 2) ~= ARGV[1] then
  return {WRONG_PROOF}
end
local size = redis.call('STRLEN', source) - HEADER
return {WHOLE, size, redis.call('GETRANGE', source, HEADER, HEADER - 1 + tonumber(ARGV[2]))}
)lua";

// One piece of a claimed item: KEYS the claim key and the item's name (its
// marker, if any); ARGV the first and last offsets, '1' for the final piece,
// the time-to-live in ms. The final piece deletes both; any other keeps the
// claim alive at least that long while the download goes on.
inline constexpr const char* kReadLua = R"lua(
local s = redis.call('GETRANGE', KEYS[1], ARGV[1], ARGV[2])
if ARGV[3] == '1' then
  redis.call('DEL', KEYS[1], KEYS[2])
elseif redis.call('PTTL', KEYS[1]) < tonumber(ARGV[4]) then
  redis.call('PEXPIRE', KEYS[1], ARGV[4])
end
return s
)lua";

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_REDIS_REDIS_SCRIPTS_H_
