// HttpAnswer: what one of the host's own routes answers.
#pragma once

#include <string>

namespace tarnwick::host {

struct HttpAnswer {
  unsigned status = 200;     // 200 to 599
  std::string content_type;  // empty: no Content-Type field
  std::string body;
};

}  // namespace tarnwick::host
