// The "VorEzoRoduvad" HTTP handler, which the other PCs of the café call:
//
//   GET  /VorEzoRoduvad/get_netbar_addr  the data server this plug-in uses,
//        {"code":"0","cmd":"get_netbar_addr","server":"http://ADDR:PORT"}
//        (ADDR dotted decimal, or the IPv6 text without brackets)
//   POST /VorEzoRoduvad/post_file_data   one pushed block (push_body.h),
//        stored in this PC's cache; {"code":"0x%X","cmd":"post_file_data"}
//        with the store's status, or code 0x80070057 and "data too small,
//        len:N" / "data is Incorrect, len:N" for a body that is not valid
//        (nothing stored then). With push checks (push_check.h), a valid
//        body is checked before any provider is looked up or created; a
//        push they refuse gets code 0x80096010 and "msg":"bad digest", one
//        they cannot decide yet 0x8000000A and "msg":"digest pending";
//        neither is stored, creates a provider or gets the received line
//        (NoteRefusal logs them instead)
//
// A command name matches without regard to ASCII case and must end the
// target or be followed by '/', '?' or NUL; the 15 characters of the prefix
// are not compared (the host routes by them). Anything else, and any other
// method, is not taken: false, nothing answered. Otherwise the result is
// Respond's.
//
// A stored block is logged at level 2 after the answer has gone. The handler
// keeps no state and takes no lock of its own; it may run on many threads at
// once.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>

#include "tarnwick/disk_descriptor.h"
#include "tarnwick/host.h"
#include "tarnwick/http_verb.h"
#include "tarnwick/status.h"

namespace tarnwick::cache {
class CDataProvider;
}
namespace tarnwick::log {
class Logger;
}

namespace tarnwick::peer {

// The provider map as pushes reach it.
class PushedDiskSource {
 public:
  // The provider of the disk that `descriptor` names, with one reference for
  // the caller (given back with Release). When this PC has none, one is
  // created and registered as push-created. 0, or a failure status and no
  // provider.
  virtual Status OpenPushedProvider(const DiskDescriptor* descriptor,
                                    cache::CDataProvider** provider) = 0;
  // The provider of `key` with one reference for the caller when the host
  // itself opened that disk; null otherwise (never created).
  virtual cache::CDataProvider* FindOpenedProvider(const uint8_t* key) {
    (void)key;
    return nullptr;
  }

 protected:
  ~PushedDiskSource() = default;
};

enum class EndpointCommand { kNone, kGetNetbarAddr, kPostFileData };

// The command that `verb` and the `length` characters at `target` name.
EndpointCommand MatchEndpointCommand(http_verb verb, const char* target, std::size_t length);

class PushChecks;

struct VorEzoRoduvadContext {
  const boost::asio::ip::tcp::endpoint& server;  // the configured data server
  PushedDiskSource& disks;
  log::Logger& logger;
  // Null: pushes are taken unchecked.
  PushChecks* checks = nullptr;
};

bool HandleVorEzoRoduvad(const VorEzoRoduvadContext& context, IHttpSession* session, http_verb verb,
                         const char* target, std::size_t length);

}  // namespace tarnwick::peer
