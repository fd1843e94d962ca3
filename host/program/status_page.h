// The status page of GET /: one self-contained HTML page (its styles and
// script inline, nothing loaded from elsewhere) that asks GET /host/history
// every 2 s and draws the last 10 minutes of this host's figures, with a row
// per disk and its NBD address. The page is kept as status_page.html and
// built into the program as it stands.
#pragma once

#include <string_view>

#include "host/http/http_answer.h"

namespace tarnwick::host {

inline constexpr char kStatusPageContentType[] = "text/html; charset=utf-8";

// The page's bytes (UTF-8).
std::string_view StatusPageHtml();

// 200 with the page.
HttpAnswer AnswerStatusPage();

}  // namespace tarnwick::host
