#include "entry_start/factory_fixture.h"

#include <cstdarg>
#include <cstdio>

#include "entry/plugin_start.h"

namespace tarnwick::test {

std::string Format(const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

entry::CDataFactory* FactoryTest::StartFactory(const SocketAddress& server, uint32_t threads,
                                               const peer::PeerOptions& peer) {
  auto* factory =
      new entry::CDataFactory(&host_, server, threads, TestOptions(), cache::CacheTimings(), peer);
  const Status status = entry::StartAndRegister(factory, &host_, kOneGiB, 7);
  EXPECT_EQ(status, kStatusSuccess);
  factory_ = status == kStatusSuccess ? factory : nullptr;
  return factory_;
}

void FactoryTest::TearDown() {
  // A registered object lives for the process; the tests end theirs.
  if (factory_ != nullptr) entry::CDataFactory::Destroy(factory_);
  factory_ = nullptr;
}

void ScriptedFactoryTest::SetUp() {
  ASSERT_TRUE(server_.ok());
  peer::PeerOptions peer;
  peer.check_pushes = false;
  ASSERT_NE(StartFactory(server_.address(), 2, peer), nullptr);
  conn_ = server_.Accept();
  ASSERT_NE(conn_, nullptr);
  std::string head;
  ASSERT_TRUE(conn_->ReadUpgrade(&head));
}

}  // namespace tarnwick::test
