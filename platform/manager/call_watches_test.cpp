#include "manager/call_watches.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ipcpoke/parcel.h"
#include "wire/call_record.h"
#include "wire/frame.h"
#include "wire/little_endian.h"

namespace ipcpoke {
namespace {

std::vector<uint8_t> watchPayload(int32_t snaplen, const std::vector<const char*>& names) {
  Parcel parcel;
  parcel.writeInt32(snaplen);
  parcel.writeInt32(int32_t(names.size()));
  for (const char* name : names) parcel.writeString16(String16(name));
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

// Two hosts: connection 100 of uid 0 holding "root-a" (id 1) and "root-b" (id 2), connection
// 200 of uid 1000 holding "user-a" (id 7); connection 300 of uid 1000 predates watching.
struct Hosts {
  Registry registry;
  std::map<ConnectionId, WatchHost> hosts = {
      {100, {true, 0, true}}, {200, {true, 1000, true}}, {300, {true, 1000, false}}};
  Hosts() {
    registry.addName(u"root-a", 100, 1, 10);
    registry.addName(u"root-b", 100, 2, 10);
    registry.addName(u"user-a", 200, 7, 10);
    registry.addName(u"old", 300, 1, 10);
  }
  CallWatches::HostOf hostOf() {
    return [this](ConnectionId id) {
      auto found = hosts.find(id);
      return found == hosts.end() ? WatchHost{} : found->second;
    };
  }
};

// The object ids each order starts on its host, and whether it brings a descriptor.
std::map<ConnectionId, std::vector<uint32_t>> idsOf(const std::vector<WatchOrder>& orders) {
  std::map<ConnectionId, std::vector<uint32_t>> ids;
  for (const WatchOrder& order : orders) {
    FrameHeader header;
    EXPECT_EQ(decodeFrameHeader(order.frame.data(), &header), OK);
    EXPECT_EQ(header.kind, FRAME_WATCH_CONTROL);
    EXPECT_NE(header.arg, 0u);
    std::vector<uint32_t>& list = ids[order.to];
    if (header.length == 0) {
      EXPECT_FALSE(order.fd.valid());
      list.push_back(UINT32_MAX);  // a stop
      continue;
    }
    EXPECT_TRUE(order.fd.valid());
    const uint8_t* payload = order.frame.data() + FRAME_HEADER_SIZE;
    uint32_t count = loadLe32(payload + 4);
    for (uint32_t i = 0; i < count; ++i) list.push_back(loadLe32(payload + 8 + 4 * i));
  }
  return ids;
}

TEST(CallWatchesTest, WhoMayWatchWhatAndWhichHostsAreTold) {
  struct Case {
    const char* what;
    uid_t uid;
    std::vector<const char*> names;
    status_t status;
    std::map<ConnectionId, std::vector<uint32_t>> started;
  };
  const Case cases[] = {
      {"root, every service", 0, {}, OK, {{100, {1, 2}}, {200, {7}}}},
      {"root, one", 0, {"root-b"}, OK, {{100, {2}}}},
      {"an owner, every service of its own", 1000, {}, OK, {{200, {7}}}},
      {"an owner, its own", 1000, {"user-a"}, OK, {{200, {7}}}},
      {"an owner, another's", 1000, {"user-a", "root-a"}, PERMISSION_DENIED, {}},
      {"a name not registered yet", 1000, {"later"}, OK, {}},
      {"a host that predates watching", 1000, {"old"}, OK, {}},
      {"a name no registration could hold", 0, {"bad\n"}, BAD_VALUE, {}},
  };
  for (const Case& c : cases) {
    Hosts hosts;
    CallWatches watches;
    std::vector<uint8_t> payload = watchPayload(64, c.names);
    UniqueFd end;
    std::vector<WatchOrder> orders;
    EXPECT_EQ(watches.open(1, c.uid, payload.data(), payload.size(), hosts.registry, hosts.hostOf(),
                           &end, &orders),
              c.status)
        << c.what;
    EXPECT_EQ(end.valid(), c.status == OK) << c.what;
    EXPECT_EQ(idsOf(orders), c.started) << c.what;
    EXPECT_EQ(watches.size(), c.status == OK ? 1u : 0u) << c.what;
  }
}

TEST(CallWatchesTest, LaterNamesJoinAndAGoneWatcherStopsItsHosts) {
  Hosts hosts;
  CallWatches watches;
  std::vector<uint8_t> named = watchPayload(0, {"user-a", "later"});
  std::vector<uint8_t> all = watchPayload(MAX_SNAPLEN, {});
  UniqueFd first, second;
  std::vector<WatchOrder> orders;
  ASSERT_EQ(watches.open(1, 1000, named.data(), named.size(), hosts.registry, hosts.hostOf(),
                         &first, &orders),
            OK);
  ASSERT_EQ(watches.open(1, 1000, named.data(), named.size(), hosts.registry, hosts.hostOf(),
                         &second, &orders),
            ALREADY_EXISTS);
  ASSERT_EQ(
      watches.open(2, 0, all.data(), all.size(), hosts.registry, hosts.hostOf(), &second, &orders),
      OK);
  orders.clear();
  // "later" by uid 1000 joins both watches; by root only root's.
  watches.registered(200, 1000, u"later", 9, &orders);
  EXPECT_EQ(orders.size(), 2u);
  orders.clear();
  watches.registered(100, 0, u"later", 3, &orders);
  EXPECT_EQ(idsOf(orders), (std::map<ConnectionId, std::vector<uint32_t>>{{100, {3}}}));
  orders.clear();
  // A host that goes is forgotten; the watcher that goes stops the hosts it started.
  watches.closed(100, &orders);
  EXPECT_TRUE(orders.empty());
  watches.closed(2, &orders);
  EXPECT_EQ(idsOf(orders), (std::map<ConnectionId, std::vector<uint32_t>>{{200, {UINT32_MAX}}}));
  EXPECT_EQ(watches.size(), 1u);
  // A snap length over the bound, and the watches' own bound.
  std::vector<uint8_t> over = watchPayload(int32_t(MAX_SNAPLEN) + 1, {});
  EXPECT_EQ(watches.open(3, 0, over.data(), over.size(), hosts.registry, hosts.hostOf(), &second,
                         &orders),
            BAD_VALUE);
  for (ConnectionId id = 10; id < 10 + MAX_WATCHERS - 1; ++id) {
    ASSERT_EQ(watches.open(id, 0, all.data(), all.size(), hosts.registry, hosts.hostOf(), &second,
                           &orders),
              OK);
  }
  EXPECT_EQ(
      watches.open(99, 0, all.data(), all.size(), hosts.registry, hosts.hostOf(), &second, &orders),
      LIMIT_REACHED);
}

}  // namespace
}  // namespace ipcpoke
