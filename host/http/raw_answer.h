// RawAnswer: the bytes of an IHttpSession::SendRaw and its completion.
//
// The completion is the host's own copy and is called exactly once: by
// Finish when the write has ended, or, if the answer is dropped before that
// (the server stopped with the write still queued), by the destructor with
// operation_aborted and 0 bytes. It is destroyed right after the call, and
// so is the answer's hold on `owner` (the session that sent it, which thus
// stays valid until its completion has run).
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "tarnwick/callbacks.h"

namespace tarnwick::host {

class RawAnswer {
 public:
  RawAnswer(std::string bytes, SendCompletion completion, std::shared_ptr<const void> owner)
      : bytes_(std::move(bytes)), completion_(std::move(completion)), owner_(std::move(owner)) {}
  ~RawAnswer();
  RawAnswer(const RawAnswer&) = delete;
  RawAnswer& operator=(const RawAnswer&) = delete;

  const std::string& bytes() const { return bytes_; }

  // Calls the completion with the outcome of the write; later calls do nothing.
  void Finish(const boost::system::error_code& error, std::size_t bytes_sent) noexcept;

 private:
  std::string bytes_;
  SendCompletion completion_;  // empty once called
  std::shared_ptr<const void> owner_;
};

}  // namespace tarnwick::host
