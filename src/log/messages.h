// The plug-in's log texts, as GBK bytes: tarnwick::log::msg::kStartupLine
// and the rest, one constant per text of messages.inc (see there), each a
// printf format for Logger::Print.
#pragma once

namespace tarnwick::log::msg {

#define TW_MESSAGE(name, text) inline constexpr char name[] = text;
#include "log/messages_gbk.inc"
#undef TW_MESSAGE

}  // namespace tarnwick::log::msg
