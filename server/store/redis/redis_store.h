// The Redis store: items kept in a Redis server that any number of Ombrix
// servers share, with the same promises as the directory store: one delivery
// among any number of racing claims on any server, no item ever visible
// half-written, an item never without its verifier, memory flat whatever an
// item's size.
//
// Keys (all of one item in one hash slot, so that every step of an item is on
// one node of a cluster):
//   <prefix>{<id>}:<64 hex>     an item with a verifier, under that verifier
//                               (hex): a 33-byte header (a format byte, 2, or 3
//                               with an owner record, then the 32-byte
//                               verifier) followed by the body; it expires
//                               with the item
//   <prefix>{<id>}              that item's marker, its header alone, which
//                               holds its name and tells a wrong proof from an
//                               item gone; or an item without a verifier
//                               (format 0, zeros for the verifier) or one
//                               stored before items went under their verifiers
//                               (format 1), header and body
//   <prefix>{<id>}:up           an upload in progress, same layout; it expires
//                               unless pieces keep arriving
//   <prefix>{<id>}:claim:<hex>  an item claimed by one download, deleted once
//                               it is read out; it expires if its server dies
//   <prefix>{<id>}:owner        for an item with an owner, a hash of its owner
//                               verifier, expiry, state and the time it ended,
//                               made with the item and changed with its claim
//                               or revoke; it expires a day after the item
//   <prefix>usage:{<hex digit>} the fleet's usage counts (see
//                               RedisLink::UsageKey), by the first digit of
//                               the item names, spread over the cluster
// An item's expiry (its own, else the retention) is its time-to-live, so
// every server agrees on it and Sweep does nothing.
//
// The common claim needs no script: the right proof names the key under its
// verifier, and one RENAME of it to the request's claim key moves the item
// aside for exactly one request (redis_store.cpp). A whole item with a
// verifier is stored with two SET ... NX PX, its owner record (if any) with
// HSET and PEXPIREAT once the name is taken; scripts remain for the commit of
// a body sent in pieces, the claim and look that the common ones could not
// settle, the owner's questions, and reads of a claimed item in pieces.
//
// Every operation goes out from the network thread that serves the request,
// over that thread's one pipelined connection (see redis_pipe.h), and is
// answered there: no other thread is woken for Redis, and no thread ever
// waits for it. A body of at most 256 KiB is stored in one round trip (its
// SETs); a larger one goes in 256 KiB pieces to a temporary that its commit
// renames. The caller's
// executor must be an io_context that one thread runs. A connection is opened
// on first use and again after a failure, so the store recovers by itself
// when Redis comes back. Redis unreachable or slower than the time-out (2 s
// by default) gives kUnavailable.
#ifndef OMBRIX_SERVER_STORE_REDIS_REDIS_STORE_H_
#define OMBRIX_SERVER_STORE_REDIS_REDIS_STORE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl.hpp>

#include "base/status.h"
#include "server/store/item_store.h"
#include "server/config/redis_url.h"

namespace ombrix::server {

struct RedisStoreOptions {
  RedisAddress address;
  std::string prefix = "ombrix:";       // see CheckRedisPrefix
  std::chrono::milliseconds retention;  // each item's time-to-live, > 0
  // The limit on a connect and on each command.
  std::chrono::milliseconds timeout{2000};
  // How long an upload's temporary key lives after its last piece arrived.
  std::chrono::milliseconds upload_ttl{std::chrono::minutes(2)};
  // How long a claimed item lives after its last piece was read: the time
  // in which the Redis memory of a dead server's download comes back.
  std::chrono::milliseconds claim_ttl{std::chrono::minutes(5)};
  // The TLS context of a rediss:// address (MakeRedisTlsContext).
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Replicas that must confirm (WAIT) a commit or a claim before it counts.
  int min_replicas = 0;
  // Whether a Redis whose maxmemory-policy evicts keys is used all the same.
  bool allow_eviction = false;
};

// What start-up checks of the Redis at options.address before serving,
// waiting at most the time-out. Gives the largest body one item may have
// there (proto-max-bulk-len less the item's header), or -1 when Redis does
// not tell or cannot be asked now. Fails with kInvalidArgument, saying
// what to set, when its maxmemory-policy would evict items (asked again on
// every connection), or when it is a node of a Redis Cluster. In a
// cluster, every master of the slot map (learnt from the first seed that
// gives it) is asked, all at once: the largest body is the least that any
// master holds, and one master that would evict is refused.
base::Result<int64_t> CheckRedisAtStart(const RedisStoreOptions& options);

// A store on the Redis at options.address. Nothing is connected yet: the
// first call from each network thread connects. Usage() is the whole fleet's,
// from the usage counts in Redis: every server adds its commits and takes
// off its claims and revokes, and an expired item stops counting within a
// bucket (a 240th of the retention, at least a minute) of its expiry.
// REQUIRES: CheckRedisPrefix(options.prefix) is OK and the retention is > 0.
// SIGPIPE is ignored from here on if it was not handled, so that a write to a
// Redis that went away fails instead of ending the process.
std::unique_ptr<ItemStore> NewRedisStore(RedisStoreOptions options);

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_STORE_REDIS_REDIS_STORE_H_
