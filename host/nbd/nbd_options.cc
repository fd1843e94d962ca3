/*
 * Turns a handshake option and its data into an OptionOutcome: the reply bytes, the step to take
 * next and the export chosen. AnswerOption picks the case, and the helpers append framed replies
 * to one string, so an option with several replies still goes out in a single write. No connection
 * state is kept here; the caller sends the bytes and acts on the outcome.
 */
#include "host/nbd/nbd_options.h"

#include "host/nbd/nbd_limits.h"
#include "host/nbd/nbd_protocol.h"
#include "host/nbd/nbd_wire.h"

namespace tarnwick::host::nbd {

namespace {

void AppendReply(std::string* out, uint32_t option, uint32_t type, std::string_view data) {
  WireWriter writer(out);
  writer.U64(kOptionReplyMagic);
  writer.U32(option);
  writer.U32(type);
  writer.U32(static_cast<uint32_t>(data.size()));
  writer.Bytes(data);
}

OptionOutcome Reply(uint32_t option, uint32_t type, std::string_view data = {}) {
  OptionOutcome outcome;
  AppendReply(&outcome.reply, option, type, data);
  return outcome;
}

OptionOutcome AnswerList(const std::vector<NbdExport>& exports, std::string_view data) {
  if (!data.empty()) return Reply(kOptList, kRepErrInvalid, "NBD_OPT_LIST takes no data");
  OptionOutcome outcome;
  // Each export gets its own reply, and the acknowledgement ends the list; with no exports it is
  // the whole answer.
  for (const NbdExport& e : exports) {
    std::string server;
    WireWriter writer(&server);
    writer.U32(static_cast<uint32_t>(e.name.size()));
    writer.Bytes(e.name);
    AppendReply(&outcome.reply, kOptList, kRepServer, server);
  }
  AppendReply(&outcome.reply, kOptList, kRepAck, {});
  return outcome;
}

// NBD_OPT_INFO and NBD_OPT_GO: name length, name, count of information
// requests, the requests.
OptionOutcome AnswerInfo(const std::vector<NbdExport>& exports, uint32_t option,
                         std::string_view data) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // Six bytes are the 4-byte name length and the 2-byte count with an empty name. This test also
  // keeps data.size() - 6 below from wrapping.
  if (data.size() < 6) return Reply(option, kRepErrInvalid, "option data too short");
  const uint32_t name_length = LoadBig32(bytes);
  if (name_length > data.size() - 6) return Reply(option, kRepErrInvalid, "name length too long");
  const std::string_view name = data.substr(4, name_length);
  const uint16_t count = LoadBig16(bytes + 4 + name_length);
  // The name "disk0" with one request needs exactly 4 + 5 + 2 + 2 = 13 bytes. After this check the
  // loop below cannot read past the data.
  if (data.size() != 4 + name_length + 2 + 2 * static_cast<size_t>(count)) {
    return Reply(option, kRepErrInvalid, "option length does not match its requests");
  }
  bool want_name = false;
  bool want_block_size = false;
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t request = LoadBig16(bytes + 4 + name_length + 2 + 2 * i);
    want_name = want_name || request == kInfoName;
    want_block_size = want_block_size || request == kInfoBlockSize;
  }
  const NbdExport* chosen = FindExport(exports, name);
  if (chosen == nullptr) return Reply(option, kRepErrUnknown, "no such export");

  OptionOutcome outcome;
  std::string info;
  WireWriter writer(&info);
  writer.U16(kInfoExport);
  writer.U64(chosen->size);
  writer.U16(TransmissionFlags());
  AppendReply(&outcome.reply, option, kRepInfo, info);
  if (want_name) {
    // The writer appends to `info` through its pointer, so clearing the string starts a new
    // payload for the same writer.
    info.clear();
    writer.U16(kInfoName);
    writer.Bytes(chosen->name);
    AppendReply(&outcome.reply, option, kRepInfo, info);
  }
  if (want_block_size) {
    info.clear();
    writer.U16(kInfoBlockSize);
    writer.U32(1);
    writer.U32(kPreferredBlockSize);
    // The largest block offered equals the limit that HandleRequest enforces on reads and writes.
    writer.U32(kMaxPayloadLength);
    AppendReply(&outcome.reply, option, kRepInfo, info);
  }
  AppendReply(&outcome.reply, option, kRepAck, {});
  // NBD_OPT_INFO gets the same replies but leaves the handshake open, so the client can still
  // choose an export.
  if (option == kOptGo) {
    outcome.next = OptionOutcome::Next::kTransmit;
    outcome.chosen = chosen;
  }
  return outcome;
}

}  // namespace

// Names must match exactly, and the first of two equal ones wins. The pointer leads into
// `exports`, so the vector must not change while it is in use.
const NbdExport* FindExport(const std::vector<NbdExport>& exports, std::string_view name) {
  for (const NbdExport& e : exports) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

uint16_t TransmissionFlags() { return kFlagHasFlags | kFlagReadOnly | kFlagCanMultiConn; }

OptionOutcome AnswerOption(const std::vector<NbdExport>& exports, uint32_t option,
                           std::string_view data, bool no_zeroes) {
  switch (option) {
    case kOptExportName: {
      OptionOutcome outcome;
      // For this option the data is the bare name, without a length in front.
      outcome.chosen = FindExport(exports, data);
      // This option has no error answer: an unknown name ends the session.
      if (outcome.chosen == nullptr) {
        outcome.next = OptionOutcome::Next::kClose;
        // The reply is still empty here, which makes HandleOption close without writing.
        return outcome;
      }
      WireWriter writer(&outcome.reply);
      writer.U64(outcome.chosen->size);
      writer.U16(TransmissionFlags());
      if (!no_zeroes) writer.Zeroes(kExportNameZeroes);
      outcome.next = OptionOutcome::Next::kTransmit;
      return outcome;
    }
    case kOptAbort: {
      OptionOutcome outcome = Reply(option, kRepAck);
      outcome.next = OptionOutcome::Next::kClose;
      return outcome;
    }
    case kOptList:
      return AnswerList(exports, data);
    case kOptInfo:
    case kOptGo:
      return AnswerInfo(exports, option, data);
    default:
      return Reply(option, kRepErrUnsup);
  }
}

}  // namespace tarnwick::host::nbd
