#include "crypto/stream.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/json_text.h"
#include "crypto/hkdf.h"
#include "crypto/segment.h"

namespace ombrix::crypto {
namespace {

using base::Result;
using base::Status;

constexpr std::string_view kStreamInfo = "ombrix stream v1";
constexpr size_t kLengthPrefix = 4;

uint64_t segmentCount(uint64_t plain_size) { return (plain_size + kSegmentSize - 1) / kSegmentSize; }

Status fileChanged() { return Status::Changed(std::string(kFileChanged)); }

}  // namespace

Result<std::string> DeriveStreamKey(std::string_view drop_key, std::string_view salt) {
  return HkdfSha256(drop_key, salt, kStreamInfo, 32);
}

std::string StreamMetadata(std::string_view filename, uint64_t size) {
  std::string out = "{\"filename\":\"";
  base::AppendJsonEscaped(filename, &out);
  out += "\",\"size\":";
  out += std::to_string(size);
  out += '}';
  return out;
}

std::string UnsizedStreamMetadata(std::string_view filename, bool folder) {
  std::string out = "{\"filename\":\"";
  base::AppendJsonEscaped(filename, &out);
  out += folder ? "\",\"folder\":true}" : "\"}";
  return out;
}

uint64_t StreamBodySize(size_t metadata_size, uint64_t size) {
  const uint64_t plain = kLengthPrefix + metadata_size + size;
  return kStreamHeaderSize + plain + 16 * segmentCount(plain);
}

// ---------------------------------------------------------------------------
// Sealing

// The body is sealed straight into the caller's buffer. File bytes are read
// a little at a time into a small buffer that stays in the processor's cache
// and are encrypted from there into the caller's buffer, so the caller's
// memory is written once, by the cipher; reading them into the caller's
// buffer and encrypting in place would pass over it twice. The header and a
// segment's tag pass through buffers of the sealer's own too.
class StreamSealer::Impl {
 public:
  Impl(std::unique_ptr<SegmentCipher> cipher, std::string prefix, uint64_t file_size, StreamSource source)
      : cipher_(std::move(cipher)),
        prefix_(std::move(prefix)),
        file_size_(file_size),
        segments_(segmentCount(prefix_.size() + file_size)),
        source_(std::move(source)) {}
  ~Impl() { OPENSSL_cleanse(stage_, sizeof stage_); }

  void SetHeader(std::string_view salt) {
    std::memcpy(pending_, kStreamMagic.data(), kStreamMagic.size());
    std::memcpy(pending_ + kStreamMagic.size(), salt.data(), salt.size());
    pending_len_ = kStreamHeaderSize;
  }

  Result<size_t> Read(char* buf, size_t n) {
    if (!status_.ok()) return status_;
    auto* dst = reinterpret_cast<unsigned char*>(buf);
    size_t done = 0;
    while (done < n) {
      Status st;
      if (pending_pos_ < pending_len_) {
        const size_t m = std::min(n - done, pending_len_ - pending_pos_);
        std::memcpy(dst + done, pending_ + pending_pos_, m);
        pending_pos_ += m;
        done += m;
        continue;
      }
      if (index_ == segments_) break;
      if (!in_segment_) {
        seg_len_ = nextPlainSize();
        seg_pos_ = 0;
        st = cipher_->Start(index_, index_ + 1 == segments_);
        in_segment_ = true;
      } else if (seg_pos_ < seg_len_) {
        const size_t m = std::min({n - done, seg_len_ - seg_pos_, sizeof stage_});
        st = fill(stage_, m);
        if (st.ok()) st = cipher_->Update(stage_, m, dst + done);
        seg_pos_ += m;
        done += m;
      } else {
        st = endSegment();
      }
      if (!st.ok()) {
        // Whatever this call already wrote stays unsent: the caller stops.
        status_ = st;
        return st;
      }
    }
    return done;
  }

 private:
  size_t nextPlainSize() const {
    const uint64_t plain = prefix_.size() + file_size_;
    return static_cast<size_t>(std::min<uint64_t>(kSegmentSize, plain - index_ * kSegmentSize));
  }

  // The next `m` bytes of the plaintext stream: the length and metadata
  // first, then the file.
  Status fill(unsigned char* out, size_t m) {
    size_t got = 0;
    if (prefix_pos_ < prefix_.size()) {
      got = std::min(m, prefix_.size() - prefix_pos_);
      std::memcpy(out, prefix_.data() + prefix_pos_, got);
      prefix_pos_ += got;
    }
    while (got < m) {
      auto [r, st] = source_(reinterpret_cast<char*>(out) + got, m - got);
      if (!st.ok()) return st;
      if (r == 0) return fileChanged();  // ended before its size
      got += r;
    }
    return Status::OK();
  }

  // The tag goes out after the segment's ciphertext. Before the last tag,
  // the file must be seen to end exactly where its size said, so a body
  // whose file grew never gets its last byte.
  Status endSegment() {
    if (index_ + 1 == segments_) {
      char probe;
      auto [got, st] = source_(&probe, 1);
      if (!st.ok()) return st;
      if (got != 0) return fileChanged();
    }
    Status st = cipher_->End(pending_);
    if (!st.ok()) return st;
    pending_pos_ = 0;
    pending_len_ = 16;
    in_segment_ = false;
    ++index_;
    return Status::OK();
  }

  std::unique_ptr<SegmentCipher> cipher_;
  const std::string prefix_;  // the length and the metadata
  const uint64_t file_size_;
  const uint64_t segments_;
  StreamSource source_;
  unsigned char stage_[64 * 1024];  // file bytes on their way to the cipher
  unsigned char pending_[kStreamHeaderSize];  // the header, then each tag, on their way out
  size_t pending_pos_ = 0;
  size_t pending_len_ = 0;
  size_t prefix_pos_ = 0;
  uint64_t index_ = 0;  // the segment being sealed, or the next one
  bool in_segment_ = false;
  size_t seg_len_ = 0;  // its plaintext bytes
  size_t seg_pos_ = 0;  // of which encrypted and handed out
  Status status_;
};

Result<std::unique_ptr<StreamSealer>> StreamSealer::Create(std::string_view drop_key, std::string_view filename,
                                                           uint64_t size, StreamSource source) {
  unsigned char salt[kStreamSaltSize];
  if (RAND_bytes(salt, sizeof salt) != 1) return Status::Crypto("random source failed");
  return CreateWithSalt(drop_key, std::string_view(reinterpret_cast<char*>(salt), sizeof salt), filename, size,
                        std::move(source));
}

Result<std::unique_ptr<StreamSealer>> StreamSealer::CreateWithSalt(std::string_view drop_key,
                                                                   std::string_view salt,
                                                                   std::string_view filename, uint64_t size,
                                                                   StreamSource source) {
  if (size > kMaxStreamFileSize) return Status::OutOfRange("file too large");
  const std::string metadata = StreamMetadata(filename, size);
  if (metadata.size() > kMaxMetadataSize) return Status::InvalidArgument("file name too long");
  auto [file_key, key_st] = DeriveStreamKey(drop_key, salt);
  if (!key_st.ok()) return key_st;
  auto [cipher, st] = SegmentCipher::Create(file_key, /*seal=*/true);
  OPENSSL_cleanse(file_key.data(), file_key.size());  // the cipher holds its own schedule
  if (!st.ok()) return st;

  std::string prefix(kLengthPrefix, '\0');
  const auto n = static_cast<uint32_t>(metadata.size());
  for (size_t k = 0; k < kLengthPrefix; ++k) prefix[k] = static_cast<char>(n >> (8 * (kLengthPrefix - 1 - k)));
  prefix += metadata;
  auto impl = std::make_unique<Impl>(std::move(cipher), std::move(prefix), size, std::move(source));
  impl->SetHeader(salt);
  return std::unique_ptr<StreamSealer>(new StreamSealer(std::move(impl), StreamBodySize(metadata.size(), size)));
}

// ---------------------------------------------------------------------------
// Sealing a stream of unknown length

// Each piece is gathered whole, with one byte more read ahead: a piece is the
// last exactly when the source ends before that byte. The byte read ahead
// opens the next piece.
class StreamSealer::UnsizedImpl {
 public:
  UnsizedImpl(std::unique_ptr<SegmentCipher> cipher, std::string prefix, StreamSource source)
      : cipher_(std::move(cipher)),
        prefix_(std::move(prefix)),
        source_(std::move(source)),
        out_(new unsigned char[kStreamHeaderSize + kSealedSegmentSize + 1]) {}
  ~UnsizedImpl() { OPENSSL_cleanse(out_.get(), kStreamHeaderSize + kSealedSegmentSize + 1); }

  void SetHeader(std::string_view salt) {
    std::memcpy(out_.get(), kStreamMagic.data(), kStreamMagic.size());
    std::memcpy(out_.get() + kStreamMagic.size(), salt.data(), salt.size());
    out_len_ = kStreamHeaderSize;
  }

  Result<size_t> Read(char* buf, size_t n) {
    if (!status_.ok()) return status_;
    size_t done = 0;
    while (done < n) {
      if (out_pos_ < out_len_) {
        const size_t m = std::min(n - done, out_len_ - out_pos_);
        std::memcpy(buf + done, out_.get() + out_pos_, m);
        out_pos_ += m;
        done += m;
        continue;
      }
      if (sealed_last_) break;
      if (Status st = sealNext(); !st.ok()) {
        status_ = st;
        return st;
      }
    }
    return done;
  }

 private:
  // Gathers the next piece (and the byte after it) and seals it into out_.
  Status sealNext() {
    unsigned char* plain = out_.get();
    size_t len = 0;
    if (have_ahead_) plain[len++] = ahead_;
    have_ahead_ = false;
    const size_t from_prefix = std::min(prefix_.size() - prefix_pos_, kSegmentSize + 1 - len);
    std::memcpy(plain + len, prefix_.data() + prefix_pos_, from_prefix);
    prefix_pos_ += from_prefix;
    len += from_prefix;
    while (len < kSegmentSize + 1 && !ended_) {
      auto [got, st] = source_(reinterpret_cast<char*>(plain) + len, kSegmentSize + 1 - len);
      if (!st.ok()) return st;
      if (got == 0) ended_ = true;
      len += got;
    }
    const bool last = len <= kSegmentSize;
    if (!last) {
      ahead_ = plain[kSegmentSize];
      have_ahead_ = true;
      len = kSegmentSize;
    }
    Status st = cipher_->Seal(index_, last, plain, len, plain);
    if (!st.ok()) return st;
    ++index_;
    out_pos_ = 0;
    out_len_ = len + 16;
    sealed_last_ = last;
    return Status::OK();
  }

  std::unique_ptr<SegmentCipher> cipher_;
  const std::string prefix_;  // the length and the metadata
  size_t prefix_pos_ = 0;
  StreamSource source_;
  // The header, then each sealed piece, on its way out; a piece is sealed in
  // place, and gathered with the byte read ahead of it.
  std::unique_ptr<unsigned char[]> out_;
  size_t out_pos_ = 0;
  size_t out_len_ = 0;
  unsigned char ahead_ = 0;
  bool have_ahead_ = false;
  bool ended_ = false;
  bool sealed_last_ = false;
  uint64_t index_ = 0;
  Status status_;
};

Result<std::unique_ptr<StreamSealer>> StreamSealer::CreateUnsized(std::string_view drop_key,
                                                                  std::string_view filename, bool folder,
                                                                  StreamSource source) {
  unsigned char salt[kStreamSaltSize];
  if (RAND_bytes(salt, sizeof salt) != 1) return Status::Crypto("random source failed");
  const std::string metadata = UnsizedStreamMetadata(filename, folder);
  if (metadata.size() > kMaxMetadataSize) return Status::InvalidArgument("file name too long");
  const std::string_view salt_text(reinterpret_cast<char*>(salt), sizeof salt);
  auto [file_key, key_st] = DeriveStreamKey(drop_key, salt_text);
  if (!key_st.ok()) return key_st;
  auto [cipher, st] = SegmentCipher::Create(file_key, /*seal=*/true);
  OPENSSL_cleanse(file_key.data(), file_key.size());
  if (!st.ok()) return st;
  std::string prefix(kLengthPrefix, '\0');
  const auto n = static_cast<uint32_t>(metadata.size());
  for (size_t k = 0; k < kLengthPrefix; ++k) prefix[k] = static_cast<char>(n >> (8 * (kLengthPrefix - 1 - k)));
  prefix += metadata;
  auto impl = std::make_unique<UnsizedImpl>(std::move(cipher), std::move(prefix), std::move(source));
  impl->SetHeader(salt_text);
  return std::unique_ptr<StreamSealer>(new StreamSealer(std::move(impl)));
}

StreamSealer::StreamSealer(std::unique_ptr<Impl> impl, uint64_t body_size)
    : impl_(std::move(impl)), body_size_(body_size) {}
StreamSealer::StreamSealer(std::unique_ptr<UnsizedImpl> impl) : unsized_(std::move(impl)), body_size_(0) {}
StreamSealer::~StreamSealer() = default;

Result<size_t> StreamSealer::Read(char* buf, size_t n) {
  auto r = unsized_ ? unsized_->Read(buf, n) : impl_->Read(buf, n);
  if (r.ok()) bytes_read_ += r.value;
  return r;
}

}  // namespace ombrix::crypto
