// Everything a host compiles against to load and use the plug-in.
#pragma once

#include "tarnwick/callable.h"
#include "tarnwick/callback_records.h"
#include "tarnwick/callbacks.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/entry_point.h"
#include "tarnwick/host.h"
#include "tarnwick/http_verb.h"
#include "tarnwick/plugin.h"
#include "tarnwick/registration.h"
#include "tarnwick/request_records.h"
#include "tarnwick/socket_address.h"
#include "tarnwick/status.h"
#include "tarnwick/status_block.h"
