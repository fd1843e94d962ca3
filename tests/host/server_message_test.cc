// Server messages through IPluginHost slots 9 and 11 reach the host's sink
// as copies, and the sink's status goes back to the plug-in.
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/plugin_host.h"

namespace tarnwick::host {
namespace {

// Each test calls the host through plugin_side_, as a plug-in would, and then looks at what the
// sink stored. SetUp installs a sink that appends every message to received_ and returns
// sink_status_, so a test sets that field before a delivery to choose the status it expects back.
// Refused messages show as a received_ that did not grow.
class ServerMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.set_server_message_sink([this](const ServerMessage& message) {
      received_.push_back(message);
      return sink_status_;
    });
  }

  PluginHost host_;
  IPluginHost* plugin_side_ = &host_;
  std::vector<ServerMessage> received_;
  Status sink_status_ = kStatusSuccess;
};

TEST_F(ServerMessageTest, MessageWithoutNameIsCopiedToTheSink) {
  char bytes[] = "unsolicited";
  sink_status_ = kStatusNoData;
  // The length 11 leaves out the terminating zero, so the stored data must equal the text exactly.
  EXPECT_EQ(plugin_side_->DeliverServerMessage(0, bytes, 11), kStatusNoData);
  std::memset(bytes, 'x', sizeof bytes);  // valid during the call only
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_FALSE(received_[0].named);
  EXPECT_TRUE(received_[0].name.empty());
  EXPECT_EQ(std::string(received_[0].data.begin(), received_[0].data.end()), "unsolicited");

  // A null pointer is valid as long as the length is 0; the message still reaches the sink, with
  // empty data.
  EXPECT_EQ(plugin_side_->DeliverServerMessage(0, nullptr, 0), kStatusNoData);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_TRUE(received_[1].data.empty());
}

TEST_F(ServerMessageTest, NamedMessageBringsNameCommandAndData) {
  char data[] = {1, 0, 2, 0, 3};
  ServerMessageRecord record = {};
  record.command = kCommandServerMessage;
  record.data = data;
  record.length = sizeof data;
  // A callback object that holds no callable counts as none, even though its address is not null.
  ServerMessageCallback empty;
  // An error status from the sink must come back unchanged, not be replaced by the host.
  sink_status_ = kHresultUnsupportedCommand;
  EXPECT_EQ(plugin_side_->DeliverNamedMessage("notice", &record, &empty),
            kHresultUnsupportedCommand);
  std::memset(data, 9, sizeof data);
  ASSERT_EQ(received_.size(), 1u);
  const ServerMessage& m = received_[0];
  EXPECT_TRUE(m.named);
  EXPECT_EQ(m.name, "notice");
  EXPECT_EQ(m.command, kCommandServerMessage);
  EXPECT_FALSE(m.has_callback);
  EXPECT_EQ(m.data, (std::vector<uint8_t>{1, 0, 2, 0, 3}));

  ServerMessageCallback holder = [](std::size_t) -> void* { return nullptr; };
  sink_status_ = kStatusSuccess;
  EXPECT_EQ(plugin_side_->DeliverNamedMessage("notice", &record, &holder), kStatusSuccess);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_TRUE(received_[1].has_callback);
}

TEST_F(ServerMessageTest, MalformedMessagesAreRefusedWithoutDelivery) {
  ServerMessageRecord record = {};
  record.command = kCommandServerMessage;
  record.length = 3;  // but no data
  EXPECT_EQ(plugin_side_->DeliverServerMessage(0, nullptr, 3), kStatusInvalidParameter);
  EXPECT_EQ(plugin_side_->DeliverNamedMessage("n", &record, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(plugin_side_->DeliverNamedMessage("n", nullptr, nullptr), kStatusInvalidParameter);
  // From here data and length agree, which leaves the null name as the one reason for the refusal.
  char byte = 0;
  record.data = &byte;
  record.length = 1;
  EXPECT_EQ(plugin_side_->DeliverNamedMessage(nullptr, &record, nullptr), kStatusInvalidParameter);
  EXPECT_TRUE(received_.empty());
}

// Without a sink the host reports success, so a plug-in cannot tell from the status that nobody
// took its message.
TEST(ServerMessageWithoutSinkTest, MessagesAreAcceptedAndDropped) {
  PluginHost host;
  IPluginHost* plugin_side = &host;
  char byte = 1;
  EXPECT_EQ(plugin_side->DeliverServerMessage(0, &byte, 1), kStatusSuccess);
  ServerMessageRecord record = {};
  record.data = &byte;
  record.length = 1;
  EXPECT_EQ(plugin_side->DeliverNamedMessage("n", &record, nullptr), kStatusSuccess);
}

}  // namespace
}  // namespace tarnwick::host
