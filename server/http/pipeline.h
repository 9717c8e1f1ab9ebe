// What a connection asks of the pipeline that moves its request's body or
// item (upload.h, download.h). A connection has at most one, made for the
// request that needs it and let go after it.
#ifndef OMBRIX_SERVER_HTTP_PIPELINE_H_
#define OMBRIX_SERVER_HTTP_PIPELINE_H_

namespace ombrix::server {

// Called on the connection's strand only.
class RequestPipeline {
 public:
  virtual ~RequestPipeline() = default;

  // The connection closed: what the pipeline holds goes now, or once the
  // store is through with it.
  virtual void Closed() = 0;
  // The body's deadline has passed: true when the request is to be cut
  // (the pipeline has logged why), false when the deadline was set again.
  virtual bool BodyDeadlinePassed() { return true; }
  // Whether an item's bytes are on their way out (for the send deadline's
  // log line).
  virtual bool Sending() const { return false; }
};

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_HTTP_PIPELINE_H_
