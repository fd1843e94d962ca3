#include "host/http/raw_answer.h"

#include <boost/asio/error.hpp>

namespace tarnwick::host {

RawAnswer::~RawAnswer() { Finish(boost::asio::error::operation_aborted, 0); }

void RawAnswer::Finish(const boost::system::error_code& error, std::size_t bytes_sent) noexcept {
  if (!completion_) return;
  SendCompletion completion = std::move(completion_);
  std::string message;
  try {
    message = error.message();
  } catch (...) {
    // Without a text the outcome still reaches the plug-in.
  }
  completion(static_cast<int32_t>(error.value()), message.c_str(), bytes_sent);
  // The copy dies here, right after its one call, and then the session.
  completion = nullptr;
  owner_.reset();
}

}  // namespace tarnwick::host
