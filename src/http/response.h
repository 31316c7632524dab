#ifndef ORVANTA_HTTP_RESPONSE_H_
#define ORVANTA_HTTP_RESPONSE_H_

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace orvanta::http {

// BufferedResponse collects one response while the handler runs; the
// session then sends it with Serialize and Gather. Body bytes are kept in
// pieces, files as ranges that are read a chunk at a time while sending.
class BufferedResponse : public ResponseWriter {
 public:
  BufferedResponse() = default;

  // Reset makes the writer ready for the next request of the connection;
  // `head` is true for a HEAD request, whose body is counted but not kept.
  void Reset(bool head);

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int code) override;
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;
  [[nodiscard]] Result<size_t> WriteFile(FileSegment segment) override;
  void OnWriteFailure(std::function<void(const Error&)> f) override;
  Deferral* Defer() override { return deferral_; }

  // AllowDefer makes Defer return `deferral` (the session's) for every
  // request from now on.
  void AllowDefer(Deferral* deferral) { deferral_ = deferral; }

  // status is the status that goes to the client (200 when none was set).
  int status() const { return status_ == 0 ? 200 : status_; }

  // Serialize fixes the framing headers (Content-Length, Date, Connection)
  // and writes the status line and header into the response's own buffer.
  // `keepAlive` says whether the connection stays open; `version` is the
  // request's (10 or 11).
  void Serialize(bool keepAlive, unsigned version);

  // Gather fills `out` with the next gathered write: the header the first
  // time, then the buffered pieces up to the next file and one chunk of that
  // file. An empty `out` means everything has been sent. Fails when a file
  // cannot be read as far as its promised length; the connection must then
  // end.
  [[nodiscard]] Result<void> Gather(
      std::vector<boost::asio::const_buffer>& out);

  // Failed tells the handlers that registered with OnWriteFailure.
  void Failed(const Error& e);

  // Release drops what the response holds (pieces, files, chunk buffer).
  void Release();

 private:
  struct Piece {
    std::string bytes;
    FileSegment file;  // used when file.fd is set
  };

  Result<void> StartBody();

  bool head_ = false;
  Deferral* deferral_ = nullptr;
  HeaderMap header_;
  int status_ = 0;
  uint64_t length_ = 0;
  std::vector<Piece> pieces_;
  size_t used_ = 0;  // pieces_ in use; the rest keep their capacity
  std::vector<std::function<void(const Error&)>> onFailure_;
  std::string headText_;
  bool headSent_ = false;
  size_t next_ = 0;
  uint64_t fileSent_ = 0;
  std::unique_ptr<char[]> chunk_;
  size_t chunkSize_ = 0;
};

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_RESPONSE_H_
