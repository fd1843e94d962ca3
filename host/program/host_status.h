// The answer of GET /host/status: what this host serves, as JSON.
//
//   {"disks": [{"name": ..., "key": ..., "size": ..., "app": ...,
//               "export": "nbd://ADDR:PORT/NAME"}, ...],
//    "nbd": "ADDR:PORT", "http": "ADDR:PORT",
//    "plugin": {what GET /host/info answers (plugin_facts.h)}}
#pragma once

#include <string>
#include <vector>

#include "host/program/host_disks.h"
#include "host/program/host_options.h"
#include "host/program/plugin_facts.h"

namespace tarnwick::host {

std::string HostStatusJson(const std::vector<HostDisk>& disks, const HostEndpoint& nbd,
                           const HostEndpoint& http, const PluginFacts& plugin);

// The NBD URI of a disk's export.
std::string ExportUri(const HostEndpoint& nbd, const std::string& name);

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);

}  // namespace tarnwick::host
