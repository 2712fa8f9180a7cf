// Generated proxies and stubs over a real connection: the real manager on a private socket, the
// stub of all_types.ipi hosted in a forked child, the proxy and raw requests in this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "all_types_interface.h"
#include "all_types_service.h"
#include "ipcpoke/interface_definition.h"
#include "ipcpoke/interface_values.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/service_manager.h"
#include "support/manager_process.h"

namespace ipcpoke {
namespace {

constexpr int EVENTUALLY_MS = 10000;

class GeneratedInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.start({"--socket", manager_.socketPath()}));
    setenv(MANAGER_SOCKET_ENV, manager_.socketPath().c_str(), 1);
    host_ = fork();
    ASSERT_GE(host_, 0);
    if (host_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      ServiceHost host;
      if (host.addService(String16("all"), sp<Service>(new AllTypesService())) != OK) _exit(1);
      _exit(host.run() == OK ? 0 : 1);
    }
    Vector<String16> names;
    names.add(String16("all"));
    ASSERT_EQ(waitForServices(manager_.socketPath().c_str(), names, EVENTUALLY_MS), OK);
    // The process's manager object may still hold a connection to an earlier test's manager,
    // whose first request then fails; the second reconnects.
    for (int attempt = 0; attempt < 2 && binder_ == nullptr; ++attempt) {
      sp<ServiceManager> services = defaultServiceManager();
      if (services != nullptr) binder_ = services->findService(String16("all"));
    }
    ASSERT_NE(binder_, nullptr);
  }

  void TearDown() override {
    binder_.clear();
    if (host_ > 0) {
      kill(host_, SIGKILL);
      waitpid(host_, nullptr, 0);
    }
  }

  uint32_t callsSoFar() {
    test::IAllTypesProxy proxy(binder_);
    uint32_t count = UINT32_MAX;
    EXPECT_EQ(proxy.calls(&count), OK);
    return count;
  }

  support::ManagerProcess manager_;
  pid_t host_ = -1;
  sp<IBinder> binder_;
};

String16 units(std::u16string text) { return String16(std::move(text)); }

// Each row sends one value through the proxy to the stub and back, and compares what returned.
TEST_F(GeneratedInterfaceTest, EveryTypeRoundTrips) {
  test::IAllTypesProxy proxy(binder_);
  auto same = [&](auto method, const auto& value) {
    std::decay_t<decltype(value)> back{};
    status_t status = (proxy.*method)(value, &back);
    return status == OK && back == value;
  };
  auto sameDouble = [&](double value) {
    double back = 0;
    return proxy.real(value, &back) == OK &&
           std::bit_cast<uint64_t>(back) == std::bit_cast<uint64_t>(value);
  };
  test::Inner inner{true, {std::nullopt, units(u"a"), units(u"")}, {0, 255}};
  test::Outer deep{INT64_MIN, inner, {inner, test::Inner{}, inner}, NullBinder{}};
  std::vector<int32_t> longInts(200000);
  for (size_t i = 0; i < longInts.size(); ++i) longInts[i] = static_cast<int32_t>(i * 7919);
  std::u16string longText(100000, u'x');
  longText[0] = 0xDC00;

  struct Row {
    const char* what;
    std::function<bool()> check;
  };
  const Row rows[] = {
      {"int32 min", [&] { return same(&test::IAllTypesProxy::i32, INT32_MIN); }},
      {"int32 max", [&] { return same(&test::IAllTypesProxy::i32, INT32_MAX); }},
      {"uint32 max", [&] { return same(&test::IAllTypesProxy::u32, UINT32_MAX); }},
      {"int64 min", [&] { return same(&test::IAllTypesProxy::i64, INT64_MIN); }},
      {"int64 max", [&] { return same(&test::IAllTypesProxy::i64, INT64_MAX); }},
      {"bool true", [&] { return same(&test::IAllTypesProxy::flag, true); }},
      {"bool false", [&] { return same(&test::IAllTypesProxy::flag, false); }},
      {"double -0", [&] { return sameDouble(-0.0); }},
      {"double smallest", [&] { return sameDouble(std::numeric_limits<double>::denorm_min()); }},
      {"double infinity", [&] { return sameDouble(HUGE_VAL); }},
      {"double -infinity", [&] { return sameDouble(-HUGE_VAL); }},
      {"double NaN payload", [&] { return sameDouble(std::bit_cast<double>(0x7ff8000000000abcULL)); }},
      {"empty string", [&] { return same(&test::IAllTypesProxy::text, String16()); }},
      {"lone surrogates",
       [&] { return same(&test::IAllTypesProxy::text, units(u"\xD800-\xDFFF-\xD83D")); }},
      {"long string", [&] { return same(&test::IAllTypesProxy::text, units(longText)); }},
      {"null string",
       [&] { return same(&test::IAllTypesProxy::maybe, std::optional<String16>()); }},
      {"empty, not null",
       [&] { return same(&test::IAllTypesProxy::maybe, std::optional<String16>(String16())); }},
      {"binder", [&] { return same(&test::IAllTypesProxy::none, NullBinder{}); }},
      {"no bytes", [&] { return same(&test::IAllTypesProxy::raw, std::vector<uint8_t>{}); }},
      {"three bytes", [&] { return same(&test::IAllTypesProxy::raw, std::vector<uint8_t>{1, 0, 255}); }},
      {"empty array", [&] { return same(&test::IAllTypesProxy::ints, std::vector<int32_t>{}); }},
      {"long array", [&] { return same(&test::IAllTypesProxy::ints, longInts); }},
      {"nested structures", [&] { return same(&test::IAllTypesProxy::outer, deep); }},
      {"empty structure members", [&] { return same(&test::IAllTypesProxy::outer, test::Outer{}); }},
      {"arrays of arrays",
       [&] {
         return same(&test::IAllTypesProxy::texts,
                     std::vector<std::vector<String16>>{{}, {units(u"a"), String16()}, {}});
       }},
      {"bools", [&] { return same(&test::IAllTypesProxy::flags, std::vector<bool>{true, false, true}); }},
  };
  for (const Row& row : rows) EXPECT_TRUE(row.check()) << row.what;

  int32_t sum = 0;
  String16 name;
  ASSERT_EQ(proxy.pair(40, String16("ab"), &sum, &name), OK);
  EXPECT_EQ(sum, 42);
  EXPECT_EQ(name, String16("ab"));
  // A failing method's status reaches the caller, and its results are left as they were.
  int32_t never = 7;
  EXPECT_EQ(proxy.fail(FAILED_TRANSACTION, &never), FAILED_TRANSACTION);
  EXPECT_EQ(proxy.fail(PERMISSION_DENIED, &never), PERMISSION_DENIED);
  EXPECT_EQ(never, 7);
  // A null result pointer drops the result.
  EXPECT_EQ(proxy.pair(1, String16("x"), nullptr, nullptr), OK);
}

// Requests a client could send by hand: none may reach the service's own code.
TEST_F(GeneratedInterfaceTest, MalformedRequestsNeverReachTheService) {
  Parcel valid;
  valid.writeInterfaceToken(String16(test::IAllTypes::INTERFACE_NAME));
  valid.writeInt32(5);
  valid.writeString16(String16("name"));
  const size_t tokenEnd = 4 + 32;  // "test.IAllTypes": 14 units, the zero unit, padding to 32
  ASSERT_EQ(valid.dataSize(), tokenEnd + 4 + 16);

  auto send = [&](uint32_t code, const std::vector<uint8_t>& bytes) {
    Parcel request;
    request.setData(bytes.data(), bytes.size());
    Parcel reply;
    return binder_->sendTransaction(code, request, &reply, 0);
  };
  std::vector<uint8_t> bytes(valid.data(), valid.data() + valid.dataSize());
  for (size_t length = 0; length < bytes.size(); ++length) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + length);
    EXPECT_EQ(send(test::IAllTypes::PAIR, cut), length < tokenEnd ? BAD_INTERFACE : NOT_ENOUGH_DATA)
        << "cut to " << length;
  }
  auto with = [&](std::vector<uint8_t> base, size_t at, std::vector<uint8_t> replacement) {
    std::copy(replacement.begin(), replacement.end(), base.begin() + at);
    return base;
  };
  std::vector<uint8_t> trailing = bytes;
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  Parcel otherToken;
  otherToken.writeInterfaceToken(String16("test.IAllTypez"));
  std::vector<uint8_t> wrongToken(otherToken.data(), otherToken.data() + otherToken.dataSize());
  wrongToken.insert(wrongToken.end(), bytes.begin() + tokenEnd, bytes.end());
  Parcel flagRequest;
  flagRequest.writeInterfaceToken(String16(test::IAllTypes::INTERFACE_NAME));
  flagRequest.writeInt32(2);
  std::vector<uint8_t> badBool(flagRequest.data(), flagRequest.data() + flagRequest.dataSize());

  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> bytes;
    status_t status;
  };
  const Case cases[] = {
      {"trailing bytes", test::IAllTypes::PAIR, trailing, BAD_VALUE},
      {"one trailing byte", test::IAllTypes::PAIR, [&] { auto b = bytes; b.push_back(0); return b; }(),
       BAD_VALUE},
      {"wrong token", test::IAllTypes::PAIR, wrongToken, BAD_INTERFACE},
      {"null token", test::IAllTypes::PAIR, with(bytes, 0, {0xff, 0xff, 0xff, 0xff}), BAD_INTERFACE},
      {"null string argument", test::IAllTypes::PAIR,
       [&] {
         std::vector<uint8_t> b(bytes.begin(), bytes.begin() + tokenEnd + 4);
         b.insert(b.end(), {0xff, 0xff, 0xff, 0xff});
         return b;
       }(),
       BAD_VALUE},
      {"string length past the end", test::IAllTypes::PAIR,
       with(bytes, tokenEnd + 4, {0x00, 0x01, 0x00, 0x00}), NOT_ENOUGH_DATA},
      {"bool 2", test::IAllTypes::FLAG, badBool, BAD_VALUE},
      {"negative array count", test::IAllTypes::INTS,
       with(std::vector<uint8_t>(bytes.begin(), bytes.begin() + tokenEnd + 4), tokenEnd,
            {0xff, 0xff, 0xff, 0xff}),
       BAD_VALUE},
      {"huge array count", test::IAllTypes::INTS,
       with(std::vector<uint8_t>(bytes.begin(), bytes.begin() + tokenEnd + 4), tokenEnd,
            {0xff, 0xff, 0xff, 0x7f}),
       NOT_ENOUGH_DATA},
      {"unknown code", 99, bytes, UNKNOWN_TRANSACTION},
      {"code 0", 0, bytes, UNKNOWN_TRANSACTION},
      {"another platform code", 0x5F000000, bytes, UNKNOWN_TRANSACTION},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.code, c.bytes), c.status) << c.what;
  EXPECT_EQ(callsSoFar(), 0u);
  EXPECT_EQ(send(test::IAllTypes::PAIR, bytes), OK);
  EXPECT_EQ(callsSoFar(), 1u);
}

TEST_F(GeneratedInterfaceTest, PublishesItsDefinition) {
  InterfaceDefinition definition;
  std::string text;
  DefinitionError error;
  ASSERT_EQ(fetchInterfaceDefinition(binder_, "test.IAllTypes", &definition, &text, &error), OK)
      << error.toString();
  EXPECT_EQ(text, test::IAllTypes::DEFINITION);
  EXPECT_EQ(definition.methods.size(), 16u);
  EXPECT_EQ(fetchInterfaceDefinition(binder_, "test.IOther", &definition, &text, &error),
            BAD_VALUE);
  EXPECT_EQ(error.message, "the definition is of test.IAllTypes, not of test.IOther");

  // A generic caller's request is the generated proxy's, byte for byte, and so is its reading of
  // the reply.
  const MethodDefinition* pair = definition.findMethod("pair");
  ASSERT_NE(pair, nullptr);
  std::vector<InterfaceValue> values;
  ArgumentError argumentError;
  ASSERT_EQ(parseArgumentWords(definition, *pair, {"-3", "\xe2\x82\xac"}, &values, &argumentError), OK);
  Parcel request;
  ASSERT_EQ(writeRequest(definition, *pair, values, &request), OK);
  Parcel reply;
  ASSERT_EQ(binder_->sendTransaction(pair->code, request, &reply, 0), OK);
  std::vector<InterfaceValue> results;
  ASSERT_EQ(readReply(definition, *pair, reply, &results), OK);
  EXPECT_EQ(formatResultsText(definition, *pair, results), "sum: -2\nname: \"\xe2\x82\xac\"\n");
  EXPECT_EQ(formatResultsJson(definition, *pair, results), "{\"sum\":-2,\"name\":\"\xe2\x82\xac\"}\n");
}

}  // namespace
}  // namespace ipcpoke
