// Status: the outcome of an operation that can fail, returned instead of thrown.
//
// Success carries no message and costs one enum compare to test. A failure
// carries a kind (for callers that branch on it) and a message (for people).
// The message is the error's default text form: callers print it with
// ToString() or message(). A Status is a plain value; any thread may copy it.
#ifndef OMBRIX_BASE_STATUS_H_
#define OMBRIX_BASE_STATUS_H_

#include <string>
#include <string_view>
#include <utility>

namespace ombrix::base {

class [[nodiscard]] Status {
 public:
  enum class Kind {
    kOk = 0,
    kInvalidArgument,  // the caller's input is malformed
    kNotFound,         // a file or item does not exist
    kIOError,          // the operating system refused a read, write or call
    kCrypto,           // a cipher failed, authentication included
    kNetwork,          // a transport failure: no connection, a broken one, a bad URL
    kOutOfRange,       // a value too large or too small
    kInternal,         // something that should not happen
    kPermissionDenied, // the caller may not have it (a wrong or missing key proof)
    kUnavailable,      // a service the operation needs cannot be reached now
    kCorruption,       // bytes that break their own format: an item damaged on the way or at rest
    kChanged,          // a source that changed while it was read
    kFull,             // the store has no room left for it
  };

  Status() = default;  // success
  Status(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Status OK() { return Status(); }
  static Status InvalidArgument(std::string msg) { return {Kind::kInvalidArgument, std::move(msg)}; }
  static Status NotFound(std::string msg) { return {Kind::kNotFound, std::move(msg)}; }
  static Status IOError(std::string msg) { return {Kind::kIOError, std::move(msg)}; }
  static Status Crypto(std::string msg) { return {Kind::kCrypto, std::move(msg)}; }
  static Status Network(std::string msg) { return {Kind::kNetwork, std::move(msg)}; }
  static Status OutOfRange(std::string msg) { return {Kind::kOutOfRange, std::move(msg)}; }
  static Status Internal(std::string msg) { return {Kind::kInternal, std::move(msg)}; }
  static Status PermissionDenied(std::string msg) { return {Kind::kPermissionDenied, std::move(msg)}; }
  static Status Unavailable(std::string msg) { return {Kind::kUnavailable, std::move(msg)}; }
  static Status Corruption(std::string msg) { return {Kind::kCorruption, std::move(msg)}; }
  static Status Changed(std::string msg) { return {Kind::kChanged, std::move(msg)}; }
  static Status Full(std::string msg) { return {Kind::kFull, std::move(msg)}; }

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  // The error's text; empty on success.
  const std::string& message() const { return message_; }
  // "OK" on success, otherwise the message.
  std::string ToString() const { return ok() ? std::string("OK") : message_; }

 private:
  Kind kind_ = Kind::kOk;
  std::string message_;
};

}  // namespace ombrix::base

#endif  // OMBRIX_BASE_STATUS_H_
