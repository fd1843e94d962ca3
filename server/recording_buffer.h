// RecordingBuffer: the read buffer of a connection that keeps a copy of
// every byte the HTTP parser takes from it, so that a request can be handed
// back exactly as it arrived (GET /api/echo).
//
// The parser takes a request's bytes, and only those, through consume(); the
// copy therefore holds the current request from its first byte up to where
// the parser has got, never bytes of a request pipelined behind it. Clear
// the copy before the next request is parsed.
#pragma once

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <string>

namespace tarnwick::server {

class RecordingBuffer : public boost::beast::flat_buffer {
 public:
  using boost::beast::flat_buffer::flat_buffer;

  // Hides the base's consume: Beast's read operations call it on this type.
  void consume(std::size_t n) {
    const auto bytes = data();
    record_.append(static_cast<const char*>(bytes.data()), std::min(n, bytes.size()));
    boost::beast::flat_buffer::consume(n);
  }

  const std::string& record() const { return record_; }
  void ClearRecord() { record_.clear(); }

 private:
  std::string record_;
};

}  // namespace tarnwick::server
