/*
 * Builds request records, read blocks and wire frames for the channel tests, and stands in for the
 * factory that receives the client's callbacks. A completion is copied field by field, logged
 * under mutex_, announced to waiting tests, shown to the hook, and only then are its body and
 * context given back to where they came from. The recorded lists, the block set and the hook
 * change only under mutex_. Attach must come before the first reply, because giving a context back
 * goes through the attached client.
 */
#include "channel/fake_factory.h"

#include <cstring>

#include "channel/byte_order.h"

namespace tarnwick::test {

TestRecord MakeRecord(uint8_t type, uint8_t kind, uint16_t flags, uint32_t size,
                      uint64_t parameter) {
  TestRecord record;
  // Bytes that are not set below stay 0xEE, so the reserved and tail areas hold a recognisable
  // pattern rather than zeros.
  std::memset(&record, 0xEE, sizeof(record));
  record.header = RequestHeader{type, kind, flags, size};
  record.parameter = parameter;
  return record;
}

ReadBlock MakeReadBlock(uint32_t length, uint64_t offset, const uint8_t* key20) {
  ReadBlock block;
  std::memset(block.bytes, 0, sizeof(block.bytes));
  block.bytes[0] = sizeof(block.bytes);
  channel::StoreLittle32(block.bytes + 4, length);
  channel::StoreLittle64(block.bytes + 16, offset);
  // The 20 key bytes fill offsets 24 to 43, exactly the end of the 44-byte block. A null key
  // leaves them zero.
  if (key20 != nullptr) std::memcpy(block.bytes + 24, key20, 20);
  return block;
}

std::string Little32(uint32_t value) {
  std::string out(4, '\0');
  // Shifting puts the lowest byte first whatever the host's byte order: 0x80A10203 becomes 03 02
  // A1 80.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string Little64(uint64_t value) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

std::string Frame(uint32_t fn, uint64_t id, const std::string& payload) {
  // The length word counts the payload alone, not the 16 header bytes before it.
  return Little32(fn) + Little32(static_cast<uint32_t>(payload.size())) + Little64(id) + payload;
}

FakeFactory::~FakeFactory() {
  // Only blocks that were never given back are still in the set, so none is deleted twice.
  for (void* block : blocks_) delete[] static_cast<uint8_t*>(block);
}

void FakeFactory::OnReply(void* reply_context, void* connection) {
  auto* context = static_cast<channel::ReplyContext*>(reply_context);
  Completion c;
  c.context = context;
  // What is needed later is copied now: the context does not outlive this call, and the context
  // and record pointers in the completion serve for comparison only.
  c.record = context->record;
  c.record_type = context->record->type;
  c.record_kind = context->record->kind;
  c.record_size = context->record->size;
  c.id = context->id();
  c.fn = context->fn();
  c.status = context->status_block.status;
  c.length = context->status_block.length;
  c.had_data = context->data != nullptr;
  if (context->data != nullptr) {
    c.data.assign(reinterpret_cast<const char*>(context->data), c.length);
  }
  c.connection = connection;
  c.thread = std::this_thread::get_id();
  c.submit_time = context->submit_time;
  c.send_time = context->send_time;
  c.header_time = context->header_time;
  c.body_time = context->body_time;
  c.queue_length = context->queue_length;
  c.in_flight_count = context->in_flight_count;

  std::function<void(const Completion&)> hook;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back("reply " + std::to_string(c.id));
    replies_.push_back(c);
    // The hook is copied here and called after the lock is released, so it may itself call
    // replies() or another method that takes mutex_, which is not recursive.
    hook = on_reply_;
  }
  // Waiters can wake from here on, before the hook has run and before the body and context are
  // given back.
  changed_.notify_all();
  if (hook) hook(c);

  // Give everything back as the plug-in object does.
  if (context->data != nullptr) {
    // A record with a size word of 0 had its body in a block buffer; otherwise the body came from
    // the client's heap. The body goes first, since its pointer is read from the context.
    if (c.record_size != 0) {
      client_->heap().Free(context->data);
    } else {
      FreeBlockBuffer(context->data);
    }
  }
  if (c.record_type == kRequestTypeData) {
    client_->context_pool().Free(context);
  } else {
    client_->heap().Free(context);
  }
}

void* FakeFactory::AllocBlockBuffer() {
  std::lock_guard<std::mutex> hold(mutex_);
  // A refused allocation leaves no "alloc" event and no entry in the block set.
  if (fail_blocks_) return nullptr;
  void* block = new uint8_t[channel::kBlockBufferSize];
  blocks_.insert(block);
  events_.push_back("alloc");
  return block;
}

void FakeFactory::FreeBlockBuffer(void* buffer) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back("free");
  // A buffer that is not out, such as one freed twice, is counted and not deleted. Its "free"
  // event is logged all the same.
  if (blocks_.erase(buffer) == 0) {
    ++bad_frees_;
    return;
  }
  delete[] static_cast<uint8_t*>(buffer);
}

void FakeFactory::OnDatagram(const SocketAddress* sender, const void* bytes, size_t length) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Sender and bytes are copied, so the caller's buffers need not last beyond the call.
    datagrams_.push_back(Datagram{*sender, std::string(static_cast<const char*>(bytes), length)});
  }
  changed_.notify_all();
}

void FakeFactory::set_on_reply(std::function<void(const Completion&)> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  on_reply_ = std::move(hook);
}

void FakeFactory::set_fail_block_buffers(bool fail) {
  std::lock_guard<std::mutex> hold(mutex_);
  fail_blocks_ = fail;
}

bool FakeFactory::WaitForReplies(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The count covers all replies since construction, as the list is never cleared. Returns at once
  // if enough have already come, and false if the timeout passes first.
  return changed_.wait_for(hold, timeout, [&] { return replies_.size() >= count; });
}

bool FakeFactory::WaitForDatagrams(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [&] { return datagrams_.size() >= count; });
}

std::vector<Completion> FakeFactory::replies() {
  std::lock_guard<std::mutex> hold(mutex_);
  return replies_;
}

std::vector<Datagram> FakeFactory::datagrams() {
  std::lock_guard<std::mutex> hold(mutex_);
  return datagrams_;
}

size_t FakeFactory::reply_count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return replies_.size();
}

std::vector<Completion> FakeFactory::RepliesFor(uint64_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Completion> out;
  for (const Completion& c : replies_) {
    if (c.id == id) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeFactory::events() {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

size_t FakeFactory::blocks_out() {
  std::lock_guard<std::mutex> hold(mutex_);
  return blocks_.size();
}

size_t FakeFactory::bad_frees() {
  std::lock_guard<std::mutex> hold(mutex_);
  return bad_frees_;
}

}  // namespace tarnwick::test
