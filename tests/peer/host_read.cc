#include "peer/host_read.h"

#include <gtest/gtest.h>

#include <cstring>

#include "entry_start/factory_fixture.h"
#include "host/read_waiter.h"

namespace tarnwick::test {

std::string HostRead(entry::CDataFactory* factory, host::PluginHost& host,
                     const DiskDescriptor& descriptor, uint64_t offset, uint32_t length) {
  IDataProvider* provider = nullptr;
  EXPECT_EQ(factory->OpenProvider(&descriptor, nullptr, &provider), kStatusSuccess);
  if (provider == nullptr) return "";
  HostReadRequest request;
  std::memset(&request, 0, sizeof request);
  request.header = RequestHeader{kRequestTypeData, 0, 0, sizeof(HostReadRequest)};
  request.disk_size = descriptor.disk_size;
  request.read_length = length;
  request.read_offset = offset;
  ReadParams params;
  std::memset(&params, 0, sizeof params);
  params.length = kReadParamsLength;
  params.read_length = length;
  params.app_id = descriptor.app_id;
  params.offset = offset;
  params.flags = kReadFlagNoReadAhead;
  std::memcpy(params.disk_key, descriptor.disk_key, kDiskKeySize);
  host::ReadWaiter waiter;
  EXPECT_EQ(host.read_completions().Expect(&request, waiter.sink()), kStatusSuccess);
  EXPECT_GE(provider->Read(&request, &params), 0);
  host::ReadOutcome outcome;
  EXPECT_TRUE(waiter.Wait(kFactoryWait, &outcome));
  provider->Close(0);
  EXPECT_EQ(outcome.status, kStatusSuccess);
  return std::string(outcome.data.begin(), outcome.data.end());
}

}  // namespace tarnwick::test
