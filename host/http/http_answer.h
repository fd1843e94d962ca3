// HttpAnswer: what one of the host's own routes answers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::host {

struct HttpAnswer {
  unsigned status = 200;     // 200 to 599
  std::string content_type;  // empty: no Content-Type field
  std::string body;
  // More header fields, name and value (Allow, say).
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Fields fields;
};

// An answer whose body is JSON.
inline HttpAnswer JsonAnswer(unsigned status, std::string body) {
  return HttpAnswer{status, "application/json", std::move(body)};
}

}  // namespace tarnwick::host
