// TarnwickInit: the plug-in library's one export, by its plain name.
//
// Reads Tarnwick.ini beside the host's executable, opens the log, checks the
// server address, creates, starts and registers the plug-in object. Returns
// 0 (started and registered), kStatusPluginDeclined (netbar 0 or absent, or
// the host's decline flag; nothing logged, no log file), kStatusInvalidParameter
// (a server address that is not "numeric-ip:1..65520"; logged),
// kStatusInsufficientResources (no plug-in object), or the status of the
// object's start or of the host's registration (the object is gone then).
// Called once per process, on a host thread.
#pragma once

#include "tarnwick/host.h"
#include "tarnwick/registration.h"
#include "tarnwick/status.h"

// Exported by the build: a version script and default visibility on Linux,
// a module definition file on Windows.
#ifndef TARNWICK_ENTRY_EXPORT
#define TARNWICK_ENTRY_EXPORT
#endif

extern "C" TARNWICK_ENTRY_EXPORT tarnwick::Status TarnwickInit(
    tarnwick::IPluginHost* host, const tarnwick::PluginInitParam* param);
