// Peers' datagrams through the plug-in object's OnDatagram: discovery,
// pull and anything else. The object holds a few blocks of one disk (pushed
// once at start), so pulls for it push and relay; pushes and relays reach
// only this process's sockets on 127.0.0.1 (a pull's push port is set to
// the fuzzer's listener before the datagram is handed on).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/byte_order.h"
#include "fuzz/fuzz_plugin.h"
#include "peer/peer_messages.h"
#include "peer/push_body.h"
#include "tarnwick/disk_descriptor.h"
#include "tarnwick/http_verb.h"

namespace {

using namespace tarnwick;

// The disk whose blocks the object holds: key "K" x 20, blocks 0 to 7.
void PushHeldBlocks(fuzz::FuzzPlugin& plugin) {
  uint8_t descriptor[kDiskDescriptorMinLength] = {};
  descriptor[0] = kDiskDescriptorMinLength;
  channel::StoreLittle32(descriptor + offsetof(DiskDescriptor, app_id), 1);
  channel::StoreLittle64(descriptor + offsetof(DiskDescriptor, disk_size), uint64_t{64} << 20);
  std::memset(descriptor + offsetof(DiskDescriptor, disk_key), 'K', kDiskKeySize);
  const std::string data(4096, '\x5a');
  for (uint64_t block = 0; block < 8; ++block) {
    std::vector<uint8_t> body(sizeof descriptor + peer::kPushFieldsSize);
    peer::WritePushHeader(descriptor, block * 131072, static_cast<uint32_t>(data.size()),
                          body.data());
    body.insert(body.end(), data.begin(), data.end());
    fuzz::RecordingSession session(body.data(), body.size());
    plugin.CallHandler(&session, http_verb::post, "/VorEzoRoduvad/post_file_data");
    if (session.answer.find("\"code\":\"0x0\"") == std::string::npos) {
      std::fprintf(stderr, "datagram_fuzz: block not stored: %s\n", session.answer.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::FuzzPlugin& plugin = [] () -> fuzz::FuzzPlugin& {
    fuzz::FuzzPlugin& made = fuzz::FuzzPlugin::Get();
    PushHeldBlocks(made);
    return made;
  }();
  std::vector<uint8_t> datagram(data, data + size);
  if (peer::DatagramMagic(datagram.data(), datagram.size()) == peer::kPullMagic &&
      datagram.size() >= peer::kPullPushPortOffset + 2) {
    const uint16_t port = plugin.push_port();
    datagram[peer::kPullPushPortOffset] = static_cast<uint8_t>(port);
    datagram[peer::kPullPushPortOffset + 1] = static_cast<uint8_t>(port >> 8);
  }
  const SocketAddress sender = plugin.peer_address();
  plugin.factory().OnDatagram(&sender, datagram.data(), datagram.size());
  return 0;
}
