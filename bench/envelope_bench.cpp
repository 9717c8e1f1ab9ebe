// Seals and opens the payload of the largest file a default server takes, and
// times every stage beside OpenSSL's bare AES-256-GCM over the same payload
// bytes in the same run. Target: the whole seal path and the whole open path
// each within 4 times the bare cipher.
//
//   build-rel/bench/envelope_bench [runs]
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "bench/timing.h"
#include "client/payload.h"
#include "crypto/envelope.h"

namespace {

using ombrix::bench::Bytes;
using ombrix::bench::MedianMs;
using ombrix::base::Base64Alphabet;
using ombrix::base::Base64Decode;
using ombrix::base::Base64Encode;
using ombrix::client::DecodePayload;
using ombrix::client::EncodePayload;
using ombrix::client::SecurePayload;

// The two sizes belong together. At four characters per three bytes, 10485760 characters hold at
// most 7864320 sealed bytes, which leaves at most 7864292 for the payload after the 12-byte nonce
// and the 16-byte tag. Change one constant and the other has to follow, or the size check in main
// ends the run.
constexpr size_t kFileSize = 5898198;          // the largest file a default server takes
constexpr size_t kEnvelopeTextSize = 10485760;  // its envelope text: exactly the default limit

// Ends the process on the first wrong result, so no timings are printed for broken work. Unlike
// assert, it stays active in a build with NDEBUG.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "envelope_bench: %s\n", what);
    std::exit(1);
  }
}


// OpenSSL's AES-256-GCM alone: nonce || ciphertext || tag into `out`, which
// is sized already.
void bareSeal(const std::string& key, const std::string& nonce, const std::string& plain, std::string& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The copy does not grow `out`, which must already hold plain.size() + 28 bytes: the nonce at 0,
  // the ciphertext at 12 and the tag at 12 + plain.size().
  std::copy(nonce.begin(), nonce.end(), out.begin());
  // No nonce length is set, so OpenSSL takes its GCM default of 12 bytes; the offsets of 12 below
  // rely on that.
  check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) == 1, "bare init");
  check(EVP_EncryptUpdate(ctx, Bytes(out) + 12, &n, Bytes(plain), static_cast<int>(plain.size())) == 1, "bare update");
  // GCM is a stream mode and gives out no more bytes here, but the tag is complete only after this
  // call, so it must come before GET_TAG.
  check(EVP_EncryptFinal_ex(ctx, Bytes(out) + 12 + n, &n) == 1, "bare final");
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, Bytes(out) + 12 + plain.size()) == 1, "bare tag");
  EVP_CIPHER_CTX_free(ctx);
}

// And opening: checks the tag of `sealed` while decrypting into `out`.
void bareOpen(const std::string& key, const std::string& sealed, std::string& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // 28 is the 12-byte nonce plus the 16-byte tag. A shorter `sealed` would make this unsigned
  // difference wrap to a huge length.
  const size_t len = sealed.size() - 28;
  // A copy, because the control call below takes a pointer to non-const and `sealed` is const.
  std::string tag = sealed.substr(12 + len);
  int n = 0;
  check(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(sealed)) == 1, "bare open init");
  check(EVP_DecryptUpdate(ctx, Bytes(out), &n, Bytes(sealed) + 12, static_cast<int>(len)) == 1, "bare open update");
  // The tag has to be set before the final call, which does the comparison. The plaintext is in
  // `out` by then, but it counts as genuine only once that call returns 1.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1, "bare open tag");
  check(EVP_DecryptFinal_ex(ctx, Bytes(out) + n, &n) == 1, "bare open final");
  EVP_CIPHER_CTX_free(ctx);
}

// The cipher as Encrypt and Decrypt run it: through a buffer of a few
// kilobytes that stays in cache, with nothing written to memory.
constexpr size_t kPiece = 3 * 4096;

void chunkedSeal(const std::string& key, const std::string& nonce, const std::string& plain) {
  // Each piece overwrites the one before, which keeps the output in cache. Being static, the
  // buffer is shared by all calls, so two of them must not overlap.
  static unsigned char buf[kPiece + 16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  check(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) == 1, "chunked init");
  for (size_t pos = 0; pos < plain.size(); pos += kPiece) {
    // The last piece is whatever remains: 30000 bytes go through as 12288, 12288 and 5424.
    const size_t m = std::min(kPiece, plain.size() - pos);
    check(EVP_EncryptUpdate(ctx, buf, &n, Bytes(plain) + pos, static_cast<int>(m)) == 1, "chunked update");
  }
  check(EVP_EncryptFinal_ex(ctx, buf, &n) == 1, "chunked final");
  // The tag lands on top of the last piece. Nobody reads either; it is fetched so that the timing
  // covers the same steps as a real seal.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, buf) == 1, "chunked tag");
  EVP_CIPHER_CTX_free(ctx);
}

void chunkedOpen(const std::string& key, const std::string& sealed) {
  static unsigned char buf[kPiece];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const size_t len = sealed.size() - 28;
  std::string tag = sealed.substr(12 + len);
  int n = 0;
  check(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(sealed)) == 1, "chunked open init");
  for (size_t pos = 0; pos < len; pos += kPiece) {
    const size_t m = std::min(kPiece, len - pos);
    check(EVP_DecryptUpdate(ctx, buf, &n, Bytes(sealed) + 12 + pos, static_cast<int>(m)) == 1, "chunked open update");
  }
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1, "chunked open tag");
  check(EVP_DecryptFinal_ex(ctx, buf, &n) == 1, "chunked open final");
  EVP_CIPHER_CTX_free(ctx);
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void row(const char* name, double ms, size_t bytes) {
  // A megabyte is a million bytes here: 8000000 bytes in 4 ms print as 2000 MB/s.
  std::printf("  %-44s %8.2f ms  %8.0f MB/s\n", name, ms, static_cast<double>(bytes) / (ms / 1000) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, and max turns that, like a negative count, into one
  // run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;

  SecurePayload payload;
  payload.Filename = "x";
  payload.Data.resize(kFileSize);
  check(RAND_bytes(Bytes(payload.Data), static_cast<int>(kFileSize)) == 1, "random file");
  auto [key, key_st] = ombrix::crypto::GenerateKey();
  check(key_st.ok(), "GenerateKey");

  // One pass of everything, checked, and timed as a client meets it: the
  // first call in the process, on memory not touched before.
  auto t0 = std::chrono::steady_clock::now();
  const std::string json = EncodePayload(payload);
  auto [text, seal_st] = ombrix::crypto::Encrypt(json, key);
  // The clock is read before the checks, so comparing megabytes of data does not count towards the
  // first-call time. The open side below does the same.
  const double first_seal = msSince(t0);
  check(seal_st.ok(), "Encrypt");
  // A change in the payload format or the envelope layout shows up here, instead of quietly moving
  // the benchmark to another size.
  check(text.size() == kEnvelopeTextSize, "envelope text is not 10,485,760 characters");
  t0 = std::chrono::steady_clock::now();
  auto [plain, open_st] = ombrix::crypto::Decrypt(text, key);
  SecurePayload back;
  const bool decoded = DecodePayload(plain, &back).ok();
  const double first_open = msSince(t0);
  check(open_st.ok() && plain == json, "Decrypt");
  check(decoded && back.Filename == "x" && back.Data == payload.Data, "DecodePayload");
  // The cipher-only stages need the raw sealed bytes, so the text layer is taken off once, outside
  // all timing.
  auto [sealed, dec_st] = Base64Decode(text, Base64Alphabet::kUrlSafe);
  check(dec_st.ok() && sealed.size() == json.size() + 28, "text decoding");

  const std::string nonce = sealed.substr(0, 12);
  std::string bare_out(json.size() + 28, '\0');
  std::string bare_plain(json.size(), '\0');
  // Shows that the bare functions read the same nonce, ciphertext and tag layout that Encrypt
  // produced, before their times are used as the reference.
  bareOpen(key, sealed, bare_plain);
  check(bare_plain == json, "bare open");

  // Seal side.
  const double t_payload = MedianMs(runs, [&] { std::string j = EncodePayload(payload); });
  const double t_aes_piece = MedianMs(runs, [&] { chunkedSeal(key, nonce, json); });
  const double t_text_enc = MedianMs(runs, [&] { std::string t = Base64Encode(sealed, Base64Alphabet::kUrlSafe); });
  const double t_encrypt = MedianMs(runs, [&] { auto r = ombrix::crypto::Encrypt(json, key); });
  // The whole path is measured on its own, since medians of separate stages need not add up to the
  // median of the sum.
  const double t_seal = MedianMs(runs, [&] {
    std::string j = EncodePayload(payload);
    auto r = ombrix::crypto::Encrypt(j, key);
  });

  // Open side.
  const double t_text_dec = MedianMs(runs, [&] { auto r = Base64Decode(text, Base64Alphabet::kUrlSafe); });
  const double t_open_piece = MedianMs(runs, [&] { chunkedOpen(key, sealed); });
  const double t_decrypt = MedianMs(runs, [&] { auto r = ombrix::crypto::Decrypt(text, key); });
  const double t_payload_dec = MedianMs(runs, [&] {
    // A new object for each run, so that no run profits from memory the previous one had already
    // allocated.
    SecurePayload p;
    check(DecodePayload(plain, &p).ok(), "DecodePayload");
  });
  const double t_open = MedianMs(runs, [&] {
    auto r = ombrix::crypto::Decrypt(text, key);
    SecurePayload p;
    check(DecodePayload(r.value, &p).ok(), "DecodePayload");
  });

  // The reference: OpenSSL's AES-256-GCM alone over the payload bytes, from
  // memory into memory, into buffers allocated once.
  const double t_bare_seal = MedianMs(runs, [&] { bareSeal(key, nonce, json, bare_out); });
  const double t_bare_open = MedianMs(runs, [&] { bareOpen(key, sealed, bare_plain); });

  std::printf("envelope_bench: file of %zu bytes named \"x\", payload %zu bytes, envelope text %zu characters\n",
              kFileSize, json.size(), text.size());
  std::printf("median of %d runs each; MB/s of the stage's input\n", runs);
  std::printf("seal\n");
  // Rates are per row's own input, so they differ in base: this row divides by the file size, the
  // next by the payload size. Compare rows by their milliseconds.
  row("payload encoding (EncodePayload)", t_payload, kFileSize);
  row("sealing (Encrypt, whole)", t_encrypt, json.size());
  row("  of which AES-256-GCM, as Encrypt runs it", t_aes_piece, json.size());
  row("  of which text encoding (base64url)", t_text_enc, sealed.size());
  row("whole seal path (EncodePayload + Encrypt)", t_seal, kFileSize);
  std::printf("open\n");
  row("opening (Decrypt, whole)", t_decrypt, text.size());
  row("  of which text decoding (base64url)", t_text_dec, text.size());
  row("  of which AES-256-GCM, as Decrypt runs it", t_open_piece, sealed.size());
  row("payload decoding (DecodePayload)", t_payload_dec, json.size());
  row("whole open path (Decrypt + DecodePayload)", t_open, text.size());
  std::printf("reference: OpenSSL AES-256-GCM alone over the %zu payload bytes\n", json.size());
  row("bare seal", t_bare_seal, json.size());
  row("bare open", t_bare_open, sealed.size());
  std::printf("first calls in the process, on fresh memory: seal path %.2f ms, open path %.2f ms\n", first_seal,
              first_open);
  // Time over time, so the differing input sizes play no part: 6 ms against 2 ms gives 3.00. The
  // verdict uses the unrounded value, so 4.004 prints as 4.00 and still counts as missed.
  const double seal_ratio = t_seal / t_bare_seal;
  const double open_ratio = t_open / t_bare_open;
  std::printf("ratio whole seal / bare AES-GCM seal: %.2f (target <= 4) %s\n", seal_ratio,
              seal_ratio <= 4 ? "met" : "MISSED");
  std::printf("ratio whole open / bare AES-GCM open: %.2f (target <= 4) %s\n", open_ratio,
              open_ratio <= 4 ? "met" : "MISSED");
  // A missed target is just printed; the exit code is 1 only when a check fails.
  return 0;
}
