// The demo's services as a generic caller sees them: each published definition fetched from the
// real ipcpoke-demo, methods called by name with argument words, replies decoded and rendered.
// This is the path a tool takes with no generated code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/private_system.h"
#include "ipcpoke/interface_definition.h"
#include "ipcpoke/interface_values.h"
#include "ipcpoke/service_manager.h"

namespace ipcpoke {
namespace {

// Starts a manager and the demo for each test, points this process at that manager's socket, and
// then drives services purely from their published definitions. `call` runs the whole chain: find
// the service, fetch its definition, pick the method, parse the words, send the request, decode
// and render the reply. Each step that fails returns its own text, so one table can compare
// successes and failures alike.
class DemoInterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_.startManager());
    ASSERT_TRUE(system_.startDemo({}, {"echo", "adder", "calc", "whoami"}));
    // The final 1 replaces a value already in the environment, so an inherited socket path does
    // not win over this one.
    setenv(MANAGER_SOCKET_ENV, system_.socketPath().c_str(), 1);
  }

  sp<IBinder> find(const char* name) {
    sp<ServiceManager> manager = defaultServiceManager();
    return manager != nullptr ? manager->findService(String16(name)) : nullptr;
  }

  // Calls `method` of `service` with `words` as a tool would; answers the text or the failure.
  std::string call(const char* service, const char* method, const std::vector<std::string>& words,
                   std::string* json = nullptr) {
    sp<IBinder> binder = find(service);
    if (binder == nullptr) return "no service";
    InterfaceDefinition definition;
    DefinitionError definitionError;
    status_t status = fetchInterfaceDefinition(binder, "", &definition, nullptr, &definitionError);
    if (status != OK) return std::string("no definition: ") + statusName(status);
    // A method can be given by its number as well as its name: the table's "1" reaches calc's add.
    const MethodDefinition* found = definition.findMethod(method);
    if (found == nullptr) return "no method";
    std::vector<InterfaceValue> values;
    ArgumentError argumentError;
    // Words are checked against the definition before anything is sent, so a usage error never
    // reaches the service.
    if (parseArgumentWords(definition, *found, words, &values, &argumentError) != OK) {
      return "usage: " + argumentError.message;
    }
    Parcel request;
    Parcel reply;
    if (writeRequest(definition, *found, values, &request) != OK) return "unwritable";
    status = binder->sendTransaction(found->code, request, &reply, 0);
    if (status != OK) return std::string("failed: ") + statusName(status);
    std::vector<InterfaceValue> results;
    // An OK transaction does not yet mean a usable reply; the results must still decode as the
    // definition describes.
    status = readReply(definition, *found, reply, &results);
    if (status != OK) return std::string("bad reply: ") + statusName(status);
    // Filled only on full success; after any failure the caller's string is left as it was.
    if (json != nullptr) *json = formatResultsJson(definition, *found, results);
    return formatResultsText(definition, *found, results);
  }

  harness::PrivateSystem system_;
};

TEST_F(DemoInterfacesTest, MethodsAnswerByName) {
  struct Case {
    const char* service;
    const char* method;
    std::vector<std::string> words;
    std::string text;
  };
  // Some rows pin edge cases: 2147483647 + 1 wraps to -2147483648, and 1 - 2 + 0x10 gives 15.
  // Moving (0,0) and (4,-1) by (1,2) gives (1,2) and (5,1), whose per-axis extremes are low (1,1)
  // and high (5,2).
  const Case cases[] = {
      {"calc", "add", {"2", "40"}, "sum: 42\n"},
      {"calc", "1", {"2147483647", "1"}, "sum: -2147483648\n"},
      {"calc", "add", {"2"}, "usage: missing argument 'b' (int32) of add"},
      {"calc", "add", {"2", "forty"}, "usage: argument 'b' (int32) of add: not an int32: \"forty\""},
      {"calc", "sum", {"[]"}, "total: 0\ncount: 0\n"},
      {"calc", "sum", {"[1, -2, 0x10]"}, "total: 15\ncount: 3\n"},
      {"calc", "join", {R"(["a", "", "b c"])", ", "}, "joined: \"a, , b c\"\n"},
      {"calc", "shout", {"hi \xc3\xa9!"}, "loud: \"HI \xc3\xa9!\"\nunits: 5\n"},
      {"calc", "move", {R"({name: "tri", corners: [{x: 0, y: 0}, {x: 4, y: -1}]})", "1", "2"},
       "moved: {\"name\":\"tri\",\"corners\":[{\"x\":1,\"y\":2},{\"x\":5,\"y\":1}]}\n"
       "low: {\"x\":1,\"y\":1}\nhigh: {\"x\":5,\"y\":2}\n"},
      {"calc", "move", {R"({name: "", corners: []})", "1", "2"},
       "moved: {\"name\":\"\",\"corners\":[]}\nlow: {\"x\":0,\"y\":0}\nhigh: {\"x\":0,\"y\":0}\n"},
      {"calc", "divide", {"1", "-0"}, "quotient: -Infinity\n"},
      {"calc", "divide", {"0", "0"}, "quotient: NaN\n"},
      {"adder", "add", {"2", "40"}, "sum: 42\n"},
      {"whoami", "whoami", {},
       "uid: " + std::to_string(geteuid()) + "\ngid: " + std::to_string(getegid()) +
           "\npid: " + std::to_string(getpid()) + "\n"},
      // echo answers every code with its request, so it publishes nothing a tool could use.
      {"echo", "add", {}, "no definition: UNKNOWN_TRANSACTION"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.service, c.method, c.words), c.text) << c.service << " " << c.method;
  }
  // JSON has no literal for infinity, so it is expected as a quoted string. Had the call failed,
  // `json` would stay empty and the comparison would fail.
  std::string json;
  call("calc", "divide", {"1", "0"}, &json);
  EXPECT_EQ(json, "{\"quotient\":\"Infinity\"}\n");
}

}  // namespace
}  // namespace ipcpoke
