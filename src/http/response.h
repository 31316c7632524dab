#ifndef ORVANTA_HTTP_RESPONSE_H_
#define ORVANTA_HTTP_RESPONSE_H_

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/socket.h"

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

// WriteAndDrop writes what `socket` takes of `pieces` at once and drops
// that from them; a piece written in part keeps its rest. A socket that
// takes nothing now is no failure: the error is only a write's failure.
inline error_code WriteAndDrop(Socket& socket,
                               std::vector<boost::asio::const_buffer>& pieces) {
  error_code ec;
  size_t sent = socket.WriteSome(pieces, ec);
  if (ec && ec != boost::asio::error::would_block) {
    return ec;
  }
  auto rest = pieces.begin();
  for (; rest != pieces.end() && sent >= rest->size(); ++rest) {
    sent -= rest->size();
  }
  if (rest != pieces.end()) {
    *rest += sent;
  }
  pieces.erase(pieces.begin(), rest);
  return {};
}

// SendBytes writes `pieces` whole to `socket`, at once as far as the socket
// takes them, then calls done with no error (perhaps before it returns),
// or with the write's failure. `pieces` must outlive the writes.
template <class Done>
void SendBytes(Socket& socket, std::vector<boost::asio::const_buffer>& pieces,
               Done done) {
  while (!pieces.empty()) {
    if (const error_code ec = WriteAndDrop(socket, pieces); ec) {
      done(ec);
      return;
    }
    if (!pieces.empty()) {
      socket.WhenWritable(
          [&socket, &pieces, done = std::move(done)](error_code ec) mutable {
            if (ec) {
              done(ec);
              return;
            }
            SendBytes(socket, pieces, std::move(done));
          });
      return;
    }
  }
  done(error_code{});
}

// SendResponse writes the response `w` holds to `socket` a gathered piece
// at a time (see Gather), then calls done(true). Each piece is written at
// once as far as the socket takes it; only the rest waits for the socket.
// A small answer thus costs one system call, and done may run before
// SendResponse returns. On a failure it tells the handlers that registered
// with OnWriteFailure and calls done(false). `w` and `pieces` must outlive
// the writes; `done` may keep their owner alive.
template <class Done>
void SendResponse(Socket& socket, BufferedResponse& w,
                  std::vector<boost::asio::const_buffer>& pieces, Done done) {
  for (;;) {
    if (pieces.empty()) {
      if (auto ok = w.Gather(pieces); !ok) {
        w.Failed(ok.error());
        done(false);
        return;
      }
      if (pieces.empty()) {
        done(true);
        return;
      }
    }
    if (const error_code ec = WriteAndDrop(socket, pieces); ec) {
      w.Failed(Error{ec.message()});
      done(false);
      return;
    }
    if (!pieces.empty()) {
      socket.WhenWritable([&socket, &w, &pieces,
                           done = std::move(done)](error_code ec) mutable {
        if (ec) {
          w.Failed(Error{ec.message()});
          done(false);
          return;
        }
        SendResponse(socket, w, pieces, std::move(done));
      });
      return;
    }
  }
}

}  // namespace orvanta::http

#endif  // ORVANTA_HTTP_RESPONSE_H_
