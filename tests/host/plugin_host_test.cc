// Registration of the plug-in object (IPluginHost slot 0) and the session
// value (slot 18).
#include "host/plugin_host.h"

#include "gtest/gtest.h"

namespace tarnwick::host {
namespace {

// A plug-in object with no behaviour of its own. These tests compare its address to see which
// object the host kept.
class NullPlugin final : public IPlugin {
 public:
  void Notify(uint32_t) override {}
  Status OpenProvider(const DiskDescriptor*, void*, IDataProvider**) override {
    return kStatusNotSupported;
  }
  Status RequestList(const ListSink&, const DiskDescriptor*, const char*) override {
    return kStatusNotSupported;
  }
};

TEST(PluginRegistrationTest, HostKeepsThePluginAndItsId) {
  PluginHost host;
  IPluginHost* plugin_side = &host;
  NullPlugin plugin;
  EXPECT_EQ(host.plugin(), nullptr);
  // The record carries the id, the value and the object together; the host has to give back each
  // of them through its own accessor.
  PluginRegistration registration = {kPluginId, kPluginRegistrationValue, &plugin};
  EXPECT_EQ(plugin_side->Register(&registration, 0), kStatusSuccess);
  EXPECT_EQ(host.plugin(), &plugin);
  EXPECT_EQ(host.plugin_id(), kPluginId);
  EXPECT_EQ(host.registration_value(), kPluginRegistrationValue);

  // One plug-in per host: a second object is refused, the first stays.
  NullPlugin second;
  PluginRegistration again = {kPluginId, kPluginRegistrationValue, &second};
  // Nothing is wrong with this record itself. It differs from the accepted one in the object it
  // points to, and it is refused because the place is taken.
  EXPECT_EQ(plugin_side->Register(&again, 0), kStatusInvalidParameter);
  EXPECT_EQ(host.plugin(), &plugin);
}

// With a failure status set, Register returns that status and stores neither the object nor the
// id. The same record is accepted afterwards, so a refused attempt does not use up the one place a
// host has.
TEST(PluginRegistrationTest, RefusalWithAChosenStatusKeepsNothing) {
  PluginHost host;
  IPluginHost* plugin_side = &host;
  NullPlugin plugin;
  PluginRegistration registration = {kPluginId, kPluginRegistrationValue, &plugin};
  host.set_register_status(kStatusInsufficientResources);
  EXPECT_EQ(plugin_side->Register(&registration, 0), kStatusInsufficientResources);
  EXPECT_EQ(host.plugin(), nullptr);
  EXPECT_EQ(host.plugin_id(), 0u);

  host.set_register_status(kStatusSuccess);
  EXPECT_EQ(plugin_side->Register(&registration, 0), kStatusSuccess);
  EXPECT_EQ(host.plugin(), &plugin);
}

// Covers both ways to come without an object: a record whose pointer is null, and no record at
// all.
TEST(PluginRegistrationTest, RecordWithoutPluginIsRefused) {
  PluginHost host;
  IPluginHost* plugin_side = &host;
  PluginRegistration registration = {kPluginId, kPluginRegistrationValue, nullptr};
  EXPECT_EQ(plugin_side->Register(&registration, 0), kStatusInvalidParameter);
  EXPECT_EQ(plugin_side->Register(nullptr, 0), kStatusInvalidParameter);
  EXPECT_EQ(host.plugin(), nullptr);
}

TEST(SessionValueTest, IsTheConfiguredValue) {
  PluginHost host(0x1122334455667788ull);
  IPluginHost* plugin_side = &host;
  EXPECT_EQ(plugin_side->SessionValue(), 0x1122334455667788ull);
  // A new value takes effect on the next call through the interface. With all 64 bits set, a value
  // cut to 32 bits on the way would be noticed.
  host.set_session_value(0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(plugin_side->SessionValue(), 0xFFFFFFFFFFFFFFFFull);
  // A host made without an argument has session value 0.
  EXPECT_EQ(PluginHost().SessionValue(), 0u);
}

}  // namespace
}  // namespace tarnwick::host
