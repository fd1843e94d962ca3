#include "host/program/status_page.h"

#include <string>

#include "host/program/status_page_html.h"

namespace tarnwick::host {

std::string_view StatusPageHtml() {
  return std::string_view(reinterpret_cast<const char*>(kStatusPageHtml), sizeof kStatusPageHtml);
}

HttpAnswer AnswerStatusPage() {
  return HttpAnswer{200, kStatusPageContentType, std::string(StatusPageHtml())};
}

}  // namespace tarnwick::host
