/*
 * Builds the text by plain appending, so a malformed address still shows in the log.
 */
#include "entry/version_text.h"

namespace tarnwick::entry {

std::string VersionText(std::string_view server_address_text) {
  std::string text = "ver:";
  text += kPluginVersion;
  text += ", addr:";
  text += server_address_text;
  return text;
}

}  // namespace tarnwick::entry
