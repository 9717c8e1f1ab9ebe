// The Redis store's uploads and claimed items.
#include <algorithm>
#include <optional>
#include <utility>

#include "server/store/redis/redis_link.h"
#include "server/store/redis/redis_scripts.h"

namespace ombrix::server::redisstore {
namespace {

using Clock = std::chrono::steady_clock;

// An upload: whole pieces go to a temporary key as they come, the commit
// renames it. A body that fits one piece is never a temporary: its commit
// is its SETs, in one round trip (and its owner record in a second).
class RedisWriter : public ItemWriter {
 public:
  RedisWriter(std::shared_ptr<RedisLink> link, std::string id)
      : link_(std::move(link)), id_(std::move(id)), temp_(link_->Key(id_, ":up")), name_(link_->Key(id_)),
        last_contact_(Clock::now()) {}

  // A temporary left behind goes at once through the pipe that wrote it,
  // while that pipe's io_context lives; else it expires.
  ~RedisWriter() override {
    if (started_ && !done_) RedisPipe::SendDetached(pipe_, {"DEL", temp_});
  }

  void Append(const net::any_io_executor& ex, std::string_view data, StoreDone done) override {
    size_ += static_cast<int64_t>(data.size());
    append(ex, data, std::move(done));
  }

  void Commit(const net::any_io_executor& ex, std::string_view last, std::string_view verifier,
              StoreDone done) override {
    size_ += static_cast<int64_t>(last.size());
    if (!failure_.ok()) return AnswerLater(ex, std::move(done), failure_);
    Status st = checkVerifier(verifier);
    if (st.ok() && !terms_.owner.empty()) st = checkVerifier(terms_.owner);
    if (!st.ok()) return AnswerLater(ex, std::move(done), st);
    verifier_ = std::string(verifier);
    if (!started_ && buffer_.size() + last.size() <= kPieceBytes) {
      std::string value = itemValue(verifier_, buffer_, owned());
      value.append(last);
      std::string().swap(buffer_);
      if (verifier_.empty()) return storeOpen(ex, std::move(value), std::move(done));
      return storeByVerifier(ex, std::move(value), std::move(done));
    }
    append(ex, last, [this, ex, done = std::move(done)](Status ast) {
      if (!ast.ok()) return done(ast);
      finish(ex, done);
    });
  }

  const std::string& id() const override { return id_; }
  int64_t size() const override { return size_; }

 private:
  bool owned() const { return !terms_.owner.empty(); }
  std::string verifierKey() const { return link_->VerifierKey(id_, verifier_); }
  RedisPipe::Undo unCommit() const {
    return owned() ? UnCommitOwned(*link_, id_, verifier_) : link_->UnCommit(id_, verifier_);
  }

  // A whole item without a verifier: one SET under its name that fails if
  // the name exists.
  void storeOpen(const net::any_io_executor& ex, std::string value, StoreDone done) {
    link_->Exec(ex, nullptr, {"SET", name_, std::move(value), "NX", "PX", itemTtl(*link_, terms_)}, 0, unCommit(),
                [this, ex, done = std::move(done)](Result<RedisReply> r, Status confirmed) {
                  const Status set = setOutcome(*link_, std::move(r), id_);
                  committed(ex, confirm(ex, set, confirmed), done);
                });
  }

  // A whole item with a verifier: its marker under its name (which fails
  // if the name exists) and the item under its verifier's key, sent
  // together; then, for an item with an owner, its owner record, only once
  // the name is this upload's, so that a taken name's record is never
  // touched. No one can ask for the item before its upload is answered, so
  // it is whole by then.
  void storeByVerifier(const net::any_io_executor& ex, std::string value, StoreDone done) {
    struct Both {
      std::optional<Result<RedisReply>> marker, item;
      Status confirmed;
    };
    auto both = std::make_shared<Both>();
    const std::string ttl = itemTtl(*link_, terms_);
    auto joined = [this, ex, both, done = std::move(done)] {
      if (!both->marker || !both->item) return;
      const bool name_taken = both->marker->ok() && both->marker->value->type == REDIS_REPLY_NIL;
      const bool marker_written = both->marker->ok() && both->marker->value->type == REDIS_REPLY_STATUS;
      const bool item_written = both->item->ok() && both->item->value->type == REDIS_REPLY_STATUS;
      if (name_taken) {
        // The name is another item's: only what this upload wrote goes.
        if (item_written) link_->Run(ex, {"DEL", verifierKey()}, [](Result<RedisReply>) {});
        return committed(ex, existsError(id_), done);
      }
      Status st = setOutcome(*link_, std::move(*both->marker), id_);
      if (st.ok()) st = setOutcome(*link_, std::move(*both->item), id_);
      if (!st.ok() && (marker_written || item_written)) link_->UndoNow(ex, unCommit());
      st = confirm(ex, st, both->confirmed);
      if (!st.ok() || !owned()) return committed(ex, st, done);
      storeRecord(ex, done, true);
    };
    auto confirmed = [both](const Status& c) {
      if (both->confirmed.ok()) both->confirmed = c;
    };
    link_->Exec(ex, nullptr, {"SET", name_, value.substr(0, kHeaderBytes), "NX", "PX", ttl}, 0, unCommit(),
                [both, joined, confirmed](Result<RedisReply> r, Status c) {
                  both->marker = std::move(r);
                  confirmed(c);
                  joined();
                });
    link_->Exec(ex, nullptr, {"SET", verifierKey(), std::move(value), "NX", "PX", ttl}, 0, unCommit(),
                [both, joined, confirmed](Result<RedisReply> r, Status c) {
                  both->item = std::move(r);
                  confirmed(c);
                  joined();
                });
  }

  // The owner record of an item whose marker and body are in: the hash,
  // then its time-to-live. A PEXPIREAT that ran before the hash existed (a
  // cluster redirect can reorder them) goes again.
  void storeRecord(const net::any_io_executor& ex, const StoreDone& done, bool with_hash, int tries = 0) {
    const std::vector<std::string> owner = ownerArgs(*link_, terms_);
    const std::string record = link_->Key(id_, ":owner");
    struct Both {
      int waiting = 0;
      Status failure, confirmed;
      bool hash_missing = false;
    };
    auto both = std::make_shared<Both>();
    both->waiting = with_hash ? 2 : 1;
    auto answered = [this, ex, both, done, tries](Result<RedisReply> r, const Status& c, bool is_ttl) {
      if (both->confirmed.ok()) both->confirmed = c;
      if (both->failure.ok()) {
        if (!r.ok()) {
          both->failure = r.status;
        } else if (r.value->type == REDIS_REPLY_ERROR) {
          both->failure = link_->ReplyError(r.value.get(), "store the owner of " + id_, Status::Kind::kIOError);
        } else if (is_ttl && r.value->type == REDIS_REPLY_INTEGER && r.value->integer == 0) {
          both->hash_missing = true;
        }
      }
      if (--both->waiting > 0) return;
      if (both->failure.ok() && both->hash_missing && tries < 3) return storeRecord(ex, done, false, tries + 1);
      Status st = both->failure;
      if (st.ok() && both->hash_missing) {
        st = Status::IOError("the owner record of " + id_ + " did not take its time-to-live");
      }
      if (!st.ok()) link_->UndoNow(ex, unCommit());
      committed(ex, confirm(ex, st, both->confirmed), done);
    };
    if (with_hash) {
      link_->Exec(ex, nullptr, {"HSET", record, "v", owner[0], "e", owner[1], "s", "waiting", "t", "0"}, 0, unCommit(),
                  [answered](Result<RedisReply> r, Status c) { answered(std::move(r), c, false); });
    }
    link_->Exec(ex, nullptr, {"PEXPIREAT", record, owner[2]}, 0, unCommit(),
                [answered](Result<RedisReply> r, Status c) { answered(std::move(r), c, true); });
  }

  // Takes `data` into pieces, sending each whole one; `done` once all of it
  // is in Redis or in the buffer.
  void append(const net::any_io_executor& ex, std::string_view data, StoreDone done) {
    if (!failure_.ok()) return AnswerLater(ex, std::move(done), failure_);
    while (!data.empty()) {
      // Whole pieces go straight from the caller's bytes: only a remainder
      // is copied, so that no writer holds a piece of its own for long.
      if (buffer_.empty() && data.size() >= kDirectBytes) {
        const size_t take = std::min(data.size(), kPieceBytes);
        return flush(ex, data.substr(0, take), then(ex, data.substr(take), std::move(done)));
      }
      const size_t take = std::min(data.size(), kPieceBytes - buffer_.size());
      buffer_.append(data.data(), take);
      data.remove_prefix(take);
      if (buffer_.size() == kPieceBytes) return flush(ex, buffer_, then(ex, data, std::move(done)));
    }
    // A slow upload sends what it has now and then, so that its temporary
    // does not expire while the client is still sending.
    if (!buffer_.empty() && Clock::now() - last_contact_ > link_->options().upload_ttl / 4) {
      return flush(ex, buffer_, std::move(done));
    }
    AnswerLater(ex, std::move(done), Status::OK());
  }

  // What follows a piece sent: the rest of the data.
  StoreDone then(const net::any_io_executor& ex, std::string_view rest, StoreDone done) {
    return [this, ex, rest, done = std::move(done)](Status st) mutable {
      if (!st.ok()) return done(st);
      append(ex, rest, std::move(done));
    };
  }

  // Sends `piece` (buffer_ or bytes of the caller's) to the temporary; the
  // buffer is empty afterwards.
  void flush(const net::any_io_executor& ex, std::string_view piece, StoreDone done) {
    pipe_ = link_->Pipe(ex, temp_);
    const std::string ttl = msText(link_->options().upload_ttl);
    std::string placeholder(kHeaderBytes, '\0');
    std::vector<std::string> args = {temp_, started_ ? "0" : "1", std::string(piece), ttl, std::move(placeholder)};
    // From the first attempt on, a temporary may exist; the destructor
    // removes it, or it expires.
    started_ = true;
    link_->Eval(ex, link_->append(), std::move(args), 1, [this, done = std::move(done)](Result<RedisReply> r) {
      if (!r.ok()) {
        failure_ = r.status;
      } else if (r.value->type == REDIS_REPLY_ERROR) {
        failure_ = link_->ReplyError(r.value.get(), "append to " + id_, Status::Kind::kIOError);
      } else if (r.value->type != REDIS_REPLY_INTEGER || r.value->integer != 1) {
        failure_ = Status::IOError("the upload of " + id_ + " expired before it was complete");
      }
      // A spoilt writer keeps its failure, so that a later Commit reports
      // the same cause (an unreachable Redis stays kUnavailable).
      if (!failure_.ok()) return done(failure_);
      // Its room goes too: a writer between pieces holds no memory of its own.
      std::string().swap(buffer_);
      last_contact_ = Clock::now();
      done(Status::OK());
    }, RedisPipe::Undo{{"DEL", temp_}});
  }

  // The commit of a body that went to the temporary: what is buffered goes
  // with it.
  void finish(const net::any_io_executor& ex, const StoreDone& done) {
    std::vector<std::string> args = {temp_, name_, link_->Key(id_, ":owner"), verifierKey(),
                                     itemValue(verifier_, {}, owned()), buffer_, itemTtl(*link_, terms_)};
    for (std::string& a : ownerArgs(*link_, terms_)) args.push_back(std::move(a));
    std::string().swap(buffer_);
    link_->Exec(ex, &link_->commit(), std::move(args), 4, unCommit(),
                [this, ex, done](Result<RedisReply> r, Status confirmed) {
      if (!r.ok()) return done(r.status);
      if (r.value->type == REDIS_REPLY_ERROR) {
        return done(link_->ReplyError(r.value.get(), "commit " + id_, Status::Kind::kIOError));
      }
      if (r.value->type != REDIS_REPLY_INTEGER) return done(link_->Unexpected("commit"));
      // The script has taken the temporary away, whatever it found.
      done_ = true;
      Status st;
      if (r.value->integer == static_cast<int64_t>(CommitCode::kNameTaken)) st = existsError(id_);
      if (r.value->integer == static_cast<int64_t>(CommitCode::kTemporaryGone)) {
        st = Status::IOError("the upload of " + id_ + " expired before it was complete");
      }
      committed(ex, confirm(ex, st, confirmed), done);
    });
  }

  // A commit that Redis took but whose replicas did not confirm it in time
  // is taken back: its upload is answered 503 and must leave no item.
  Status confirm(const net::any_io_executor& ex, const Status& st, const Status& confirmed) {
    if (!st.ok() || confirmed.ok()) return st;
    link_->UndoNow(ex, unCommit());
    return confirmed;
  }

  void committed(const net::any_io_executor& ex, const Status& st, const StoreDone& done) {
    if (st.ok()) {
      link_->Wrote();
      done_ = true;
      link_->CountUsage(ex, id_, itemExpiryMs(*link_, terms_), 1, size_);
    }
    done(st);
  }

  std::shared_ptr<RedisLink> link_;
  std::string id_, temp_, name_;
  std::string verifier_;  // from the commit on
  std::weak_ptr<RedisPipe> pipe_;  // the one the temporary was written through
  std::string buffer_;  // what is not yet in Redis, less than one piece
  int64_t size_ = 0;
  bool started_ = false;  // a temporary may exist in Redis
  Status failure_;  // the first failure; the writer is spoilt after one
  bool done_ = false;  // committed, or the temporary is gone: nothing is left for the destructor
  Clock::time_point last_contact_;
};

class RedisItem : public ClaimedItem {
 public:
  // `claim_key` is where the claim moved the item; `pipe` is the one the
  // claim went through. The item's marker (under its name) goes with the
  // claim key.
  RedisItem(std::shared_ptr<RedisLink> link, std::weak_ptr<RedisPipe> pipe, std::string id, std::string claim_key,
            int64_t size, std::string head)
      : link_(std::move(link)), pipe_(std::move(pipe)), id_(std::move(id)), name_(link_->Key(id_)),
        claim_key_(std::move(claim_key)), size_(size), head_(std::move(head)),
        delivered_(static_cast<int64_t>(head_.size())) {}

  ~RedisItem() override {
    if (!claim_key_.empty()) RedisPipe::SendDetached(pipe_, {"DEL", claim_key_, name_});
  }

  int64_t size() const override { return size_; }
  const std::string& head() const override { return head_; }

  void Read(const net::any_io_executor& ex, char* buf, size_t n, StoreResultDone<size_t> done) override {
    const int64_t left = size_ - delivered_;
    if (left <= 0 || n == 0) return AnswerLater(ex, std::move(done), Result<size_t>(size_t{0}));
    if (claim_key_.empty()) {
      return AnswerLater(ex, std::move(done), Result<size_t>(Status::IOError("item " + id_ + " ended early")));
    }
    const size_t len = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(std::min(n, kReadPieceBytes))));
    const int64_t first = static_cast<int64_t>(kHeaderBytes) + delivered_;
    const bool last = static_cast<int64_t>(len) == left;
    std::vector<std::string> args = {claim_key_, name_, std::to_string(first),
                                     std::to_string(first + static_cast<int64_t>(len) - 1), last ? "1" : "0",
                                     msText(link_->options().claim_ttl)};
    link_->Eval(ex, link_->read(), std::move(args), 2,
                [this, buf, len, last, done = std::move(done)](Result<RedisReply> r) {
                  if (!r.ok()) return done(r.status);
                  if (r.value->type == REDIS_REPLY_ERROR) {
                    return done(link_->ReplyError(r.value.get(), "read " + id_, Status::Kind::kIOError));
                  }
                  if (r.value->type != REDIS_REPLY_STRING || r.value->len != len) {
                    return done(Status::IOError("item " + id_ + " ended early (its claim expired)"));
                  }
                  std::copy(r.value->str, r.value->str + len, buf);
                  delivered_ += static_cast<int64_t>(len);
                  if (last) claim_key_.clear();
                  done(len);
                });
  }

  // An item read to its end has nothing left in Redis; any other claim key
  // (a whole item that came with the claim, a download given up) is
  // deleted, with the marker.
  void Release(const net::any_io_executor& ex, StoreDone done) override {
    if (claim_key_.empty()) {
      if (done) AnswerLater(ex, std::move(done), Status::OK());
      return;
    }
    const std::string key = std::exchange(claim_key_, std::string());
    link_->Run(ex, {"DEL", key, name_}, [done = std::move(done)](Result<RedisReply>) {
      // The outcome is ignored on purpose: the key expires by itself.
      if (done) done(Status::OK());
    });
  }

 private:
  std::shared_ptr<RedisLink> link_;
  std::weak_ptr<RedisPipe> pipe_;
  std::string id_;
  std::string name_;
  std::string claim_key_;  // empty once the item is gone from Redis
  int64_t size_;
  std::string head_;
  int64_t delivered_;
};

}  // namespace

std::unique_ptr<ItemWriter> NewWriter(std::shared_ptr<RedisLink> link, std::string id) {
  return std::unique_ptr<ItemWriter>(new RedisWriter(std::move(link), std::move(id)));
}

std::unique_ptr<ClaimedItem> NewItem(std::shared_ptr<RedisLink> link, std::weak_ptr<RedisPipe> pipe, std::string id,
                                     std::string claim_key, int64_t size, std::string head) {
  return std::unique_ptr<ClaimedItem>(
      new RedisItem(std::move(link), std::move(pipe), std::move(id), std::move(claim_key), size, std::move(head)));
}

}  // namespace ombrix::server::redisstore
