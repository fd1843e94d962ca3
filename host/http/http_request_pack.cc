/*
 * Keeps an editable copy of a request's header beside a shared, read-only body and writes the two
 * out as bytes through a caller's sink. Edits made by SetTarget and SetHeader show up in later
 * GetSummary and Serialize calls. Text is first built in a local string and handed over only when
 * complete, so a failed allocation delivers nothing rather than half a head.
 */
#include "host/http/http_request_pack.h"

#include <boost/beast/http/field.hpp>
#include <new>
#include <utility>

namespace tarnwick::host {

namespace http = boost::beast::http;

HttpRequestPack* HttpRequestPack::Create(const Header& header,
                                         std::shared_ptr<const std::string> body) noexcept {
  try {
    return new HttpRequestPack(header, std::move(body));
  } catch (...) {
    return nullptr;
  }
}

HttpRequestPack::HttpRequestPack(const Header& header, std::shared_ptr<const std::string> body)
    : header_(header), body_(std::move(body)) {
  // Serialize dereferences body_ unchecked, so a null one becomes an empty string.
  if (!body_) body_ = std::make_shared<const std::string>();
  // The parser has taken the chunks apart; the copy says how long the body
  // is, so that it can be sent on as it stands.
  if (header_.count(http::field::transfer_encoding) != 0) {
    header_.erase(http::field::transfer_encoding);
    header_.set(http::field::content_length, std::to_string(body_->size()));
  }
}

void HttpRequestPack::Release() noexcept { delete this; }

void HttpRequestPack::GetSummary(const ByteSink& sink) noexcept {
  std::string summary;
  try {
    summary.append(header_.method_string());
    summary.push_back(' ');
    summary.append(header_.target());
  } catch (...) {
    return;
  }
  sink(summary.data(), summary.size());
}

void HttpRequestPack::SetTarget(const char* target, std::size_t length) noexcept {
  if (target == nullptr && length != 0) return;
  try {
    header_.target(boost::beast::string_view(target == nullptr ? "" : target, length));
  } catch (...) {
  }
}

void HttpRequestPack::SetHeader(const char* name, const char* value) noexcept {
  if (name == nullptr || name[0] == '\0') return;
  try {
    // set replaces the fields already under this name; a null value leaves the field present but
    // empty.
    header_.set(boost::beast::string_view(name), value == nullptr ? "" : value);
  } catch (...) {
  }
}

void HttpRequestPack::Serialize(const ByteSink& sink) noexcept {
  std::string head;
  try {
    head.append(header_.method_string());
    head.push_back(' ');
    head.append(header_.target());
    head.append(" HTTP/");
    // The version is one number, major times ten plus minor: 11 is written as 1.1.
    head.append(std::to_string(header_.version() / 10));
    head.push_back('.');
    head.append(std::to_string(header_.version() % 10));
    head.append("\r\n");
    for (const auto& field : header_) {
      head.append(field.name_string());
      head.append(": ");
      head.append(field.value());
      head.append("\r\n");
    }
    head.append("\r\n");
  } catch (...) {
    return;
  }
  sink(head.data(), head.size());
  // An empty body is skipped, so the sink then gets one call.
  if (!body_->empty()) sink(body_->data(), body_->size());
}

}  // namespace tarnwick::host
