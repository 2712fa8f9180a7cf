// `ipcpokectl introspect` and `ipcpokectl call` against a real manager and real services: one that
// publishes a definition written by hand (ipcpoke-described), the demo's services (echo publishes
// none), and services whose definition query fails or whose definition does not parse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "harness/private_system.h"

namespace ipcpoke::harness {
namespace {

// Both paths come from macros that the build must define as string literals. The tests run these
// programs as real processes and judge them only by standard output, standard error and exit
// status.
const char* const CTL = IPCPOKE_CTL_BINARY;
const char* const DESCRIBED = IPCPOKE_DESCRIBED_BINARY;
// Tests that go through this have no skip of their own, so the machine needs jq at exactly this
// path.
const char* const JQ = "/usr/bin/jq";
// The second line of standard error after a usage error. The service name is fixed in it, so it
// fits only calls made to described.
const std::string TRY = "Try 'ipcpokectl introspect described'.\n";

// It checks nothing itself: a failed run comes back as an ordinary result, and each caller has to
// look at the status and both outputs.
ProcessResult runCtl(const PrivateSystem& system, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  return system.runProgram(CTL, args, env);
}

// Passes the JSON through a file in the system's private directory. Every call overwrites the same
// file, so calls must follow one another. With -c jq prints each result on one line, which lets
// the tests compare against plain literals.
ProcessResult jq(const PrivateSystem& system, const std::string& json, const std::string& filter) {
  std::string path = system.directory() + "/out.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before jq opens it.
  std::ofstream(path) << json;
  return system.runProgram(JQ, {"-c", filter, path});
}

// The definition ipcpoke-described publishes, as introspect prints it.
const char* const CALC_TEXT = R"(/// A calculator for the tests.
interface test.ICalc;

/// A point on the plane.
struct Point {
  /// Across.
  x: int32;
  /// Down.
  y: int32;
}

/// Answers the sum of a and b, wrapping at 32 bits.
add(a: int32, b: int32) -> (sum: int32) = 1;

/// Joins the words with the separator between them.
join(words: string[], separator: string) -> (joined: string, count: uint32) = 2;

/// Multiplies both coordinates of a point.
scale(p: Point, factor: int32) -> (scaled: Point) = 3;

/// Greets someone, or no one.
greet(name: string?, loud: bool) -> (greeting: string?) = 4;

/// Fails with the status it is sent.
fail(status: int32) = 5;

/// Answers one result where two are declared.
truncated() -> (a: int32, b: int32) = 6;

/// How many calls came before this one, definition queries left out.
calls() -> (count: uint32) = 7;

reset() = 16;
)";

// gtest builds a new fixture for every test, so each one has its own manager and its own described
// process, whose call count starts at zero. CallArgumentErrorsSendNothing depends on that.
class CtlCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager has to be up first, since the services register with it. A failed assertion here
    // keeps the test body from running.
    ASSERT_TRUE(system_.startManager());
    ASSERT_TRUE(system_.startService(
        DESCRIBED, {"described", "garbled:garbled", "refuses:refuses", "unpaired:unpaired"},
        {"described", "garbled", "refuses", "unpaired"}));
  }

  // How many requests described has been sent, this one left out.
  std::string callsSoFar() { return runCtl(system_, {"call", "described", "calls"}).out; }

  PrivateSystem system_;
};

TEST_F(CtlCallTest, IntrospectShowsTheDefinition) {
  ProcessResult text = runCtl(system_, {"introspect", "described"});
  // The whole text is compared, so order, blank lines, doc comments and the final newline all
  // count. reset has no doc comment and a code that does not follow on from 7, which shows that
  // codes are printed as declared.
  EXPECT_EQ(text.out, CALC_TEXT);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.status, 0);

  // The option stands before the subcommand here and after the service name in the next test, so
  // both positions are covered.
  ProcessResult json = runCtl(system_, {"--json", "introspect", "described"});
  ASSERT_EQ(json.status, 0) << json.describe();
  // Builds one array: the interface, its doc, then an array per method. Arguments and results are
  // joined into one list of name:type strings, so add gives a:int32, b:int32, sum:int32, and this
  // check alone does not tell an argument from a result. A method with neither, like reset, gives
  // an empty list.
  ProcessResult methods = jq(system_, json.out,
                             "[.interface, .doc, (.methods[] | [.name, .code, .doc, "
                             "([.arguments[], .results[]] | map(.name + \":\" + .type)) ])]");
  ASSERT_EQ(methods.status, 0) << json.out;
  EXPECT_EQ(methods.out,
            "[\"test.ICalc\",\"A calculator for the tests.\","
            "[\"add\",1,\"Answers the sum of a and b, wrapping at 32 bits.\",[\"a:int32\","
            "\"b:int32\",\"sum:int32\"]],"
            "[\"join\",2,\"Joins the words with the separator between them.\",[\"words:string[]\","
            "\"separator:string\",\"joined:string\",\"count:uint32\"]],"
            "[\"scale\",3,\"Multiplies both coordinates of a point.\",[\"p:Point\","
            "\"factor:int32\",\"scaled:Point\"]],"
            "[\"greet\",4,\"Greets someone, or no one.\",[\"name:string?\",\"loud:bool\","
            "\"greeting:string?\"]],"
            "[\"fail\",5,\"Fails with the status it is sent.\",[\"status:int32\"]],"
            "[\"truncated\",6,\"Answers one result where two are declared.\",[\"a:int32\","
            "\"b:int32\"]],"
            "[\"calls\",7,\"How many calls came before this one, definition queries left out.\","
            "[\"count:uint32\"]],"
            "[\"reset\",16,\"\",[]]]\n");
  // jq keeps the keys in the order it read them, so this also fixes the order in which ipcpokectl
  // writes name, doc and fields.
  ProcessResult structs = jq(system_, json.out, ".structs");
  EXPECT_EQ(structs.out,
            "[{\"name\":\"Point\",\"doc\":\"A point on the plane.\",\"fields\":[{\"name\":\"x\","
            "\"type\":\"int32\",\"doc\":\"Across.\"},{\"name\":\"y\",\"type\":\"int32\","
            "\"doc\":\"Down.\"}]}]\n");
}

// A service without a definition still shows its interface name, with one line saying that is
// all and status 11; a definition that does not parse, or a service that is not there, is an
// error.
TEST_F(CtlCallTest, IntrospectOfServicesWithoutADefinition) {
  ASSERT_TRUE(system_.startDemo({}, {"echo"}));
  // This service fails the interface-name query as well, so there is not even a name to show and
  // the JSON holds null.
  ASSERT_TRUE(system_.startFixture({"nameless=t.I:query-fails"}));
  // `json` is only the value of the interface key, already quoted, or null. Empty means that no
  // JSON at all is expected. `err` leaves out the program's prefix and the newline, which the loop
  // adds.
  struct Case {
    std::string name;
    std::string out;
    std::string json;
    std::string err;
    int status;
  };
  // Begins with the quote that closes the service name, so "'echo" + NONE reads 'echo' publishes
  // no definition.
  const std::string NONE = "' publishes no definition";
  // Status 11 goes with output that is still usable, if only an interface of null; status 10 goes
  // with nothing on standard output.
  const Case cases[] = {
      // echo answers the query with its empty request, which is no definition.
      {"echo", "interface demo.IEcho;\n", "\"demo.IEcho\"",
       "'echo" + NONE + ", only its interface name", 11},
      {"refuses", "interface test.ICalc;\n", "\"test.ICalc\"",
       "'refuses" + NONE +
           " (it answers the definition query with FAILED_TRANSACTION (-70)), only its interface "
           "name",
       11},
      {"nameless", "", "null", "'nameless" + NONE + ", nor answers the interface-name query", 11},
      // A lone surrogate: the published units are not text, so they are no definition.
      {"unpaired", "interface test.ICalc;\n", "\"test.ICalc\"",
       "'unpaired" + NONE + ", only its interface name", 11},
      {"garbled", "", "",
       "'garbled' publishes a definition that does not parse: (published definition):2:8: unknown "
       "type 'int33'",
       10},
      {"nosuch", "", "", "no service is registered as 'nosuch'", 10},
  };
  for (const Case& c : cases) {
    ProcessResult text = runCtl(system_, {"introspect", c.name});
    EXPECT_EQ(text.out, c.out) << c.name;
    EXPECT_EQ(text.err, "ipcpokectl: " + c.err + "\n");
    EXPECT_EQ(text.status, c.status) << c.name;
    ProcessResult json = runCtl(system_, {"introspect", c.name, "--json"});
    // A missing definition leaves its three keys in place as null, so a reader of the JSON finds
    // the same keys whatever the service publishes.
    EXPECT_EQ(json.out, c.json.empty() ? ""
                                       : "{\"interface\":" + c.json +
                                             ",\"doc\":null,\"structs\":null,\"methods\":null}\n")
        << c.name;
    // Compared with the text run: asking for JSON changes standard output only, never the message
    // or the status.
    EXPECT_EQ(json.err, text.err);
    EXPECT_EQ(json.status, c.status) << c.name;
  }
}

// Each call sends its words as the definition types them and prints the reply by name: one line
// per result, or one JSON object, strings quoted and escaped so no value reaches the terminal raw.
TEST_F(CtlCallTest, CallPrintsNamedTypedResults) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Some values worth tracing: -2147483648 + -1 is -2147483649, which wraps to 2147483647. Methods
  // go by code too, 1 for add and 0x10 for reset. A bare null is the null string, while \null is
  // the four-letter text. After -- a word such as -x is an argument, not an option. A method
  // without results prints nothing as text and {} as JSON.
  const Case cases[] = {
      {{"add", "2", "40"}, "sum: 42\n"},
      {{"1", "2", "40"}, "sum: 42\n"},
      {{"add", "2", "40", "--json"}, "{\"sum\":42}\n"},
      {{"add", "-2147483648", "-1"}, "sum: 2147483647\n"},
      {{"add", "0x7fffffff", "-0x80000000"}, "sum: -1\n"},
      {{"join", "[\"a\", \"b c\"]", ", "}, "joined: \"a, b c\"\ncount: 2\n"},
      {{"join", "[]", "", "--json"}, "{\"joined\":\"\",\"count\":0}\n"},
      {{"scale", "{y: -2, \"x\": 1}", "3"}, "scaled: {\"x\":3,\"y\":-6}\n"},
      {{"scale", "{x: 1, y: -2}", "3", "--json"}, "{\"scaled\":{\"x\":3,\"y\":-6}}\n"},
      {{"greet", "null", "true"}, "greeting: null\n"},
      {{"greet", "\\null", "false"}, "greeting: \"Hello, null.\"\n"},
      {{"greet", "e\x1b[1m\"\xc3\xa9", "true"}, "greeting: \"Hello, e\\u001b[1m\\\"\xc3\xa9!\"\n"},
      {{"greet", "--json", "--", "-x", "true"}, "{\"greeting\":\"Hello, -x!\"}\n"},
      {{"fail", "0"}, ""},
      {{"reset"}, ""},
      {{"0x10", "--json"}, "{}\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call", "described"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = runCtl(system_, args);
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
    EXPECT_EQ(result.status, 0) << c.args[0];
  }
  // An argument cannot carry a raw NUL, so the word holds the JSON escape for one. With a single
  // word the separator is never used, leaving the NUL alone as the joined text. Reading the reply
  // back with jq shows that it was escaped into valid JSON.
  ProcessResult parsed =
      jq(system_,
         runCtl(system_, {"call", "described", "join", "[\"\\u0000\"]", "\xe2\x82\xac", "--json"}).out,
         "[.joined, .count]");
  EXPECT_EQ(parsed.out, "[\"\\u0000\",1]\n");
}

// The demo's described services answer by name: calc's and adder's sums, and the caller as
// whoami saw it connect.
TEST_F(CtlCallTest, DemoServicesAnswerByName) {
  ASSERT_TRUE(system_.startDemo({}, {"echo", "adder", "calc", "whoami"}));
  // Stops before the pid, which belongs to the ipcpokectl process still to be started and cannot
  // be known here.
  const std::string me = "uid: " + std::to_string(getuid()) + "\ngid: " +
                         std::to_string(getgid()) + "\npid: ";
  struct Case {
    std::vector<std::string> args;
    std::string outStart;
  };
  const Case cases[] = {
      {{"calc", "add", "2", "40"}, "sum: 42\n"},
      {{"calc", "1", "-2", "40"}, "sum: 38\n"},
      {{"adder", "add", "2", "40"}, "sum: 42\n"},
      {{"calc", "add", "2", "40", "--json"}, "{\"sum\":42}\n"},
      {{"whoami", "whoami"}, me},
      {{"whoami", "1", "--json"}, "{\"uid\":" + std::to_string(getuid()) + ","},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = runCtl(system_, args);
    // Only the start is compared. substr shortens itself to what there is, so output that is too
    // short fails the comparison instead of throwing.
    EXPECT_EQ(result.out.substr(0, c.outStart.size()), c.outStart) << result.describe();
    EXPECT_EQ(result.status, 0) << c.args[0] << " " << c.args[1];
  }
}

// A failed call names its status, a reply that does not match the definition is refused, and a
// service without a definition is left to `ipcpoke call`.
TEST_F(CtlCallTest, CallFailures) {
  ASSERT_TRUE(system_.startDemo({}, {"echo"}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // A status without a name keeps its number, as -12345 does. For truncated nothing is printed,
  // not even the one result that did arrive. garbled is sent too few words for add, yet the error
  // is about its definition, which is needed before arguments can be checked.
  const Case cases[] = {
      {{"described", "fail", "-70"}, "fail failed: FAILED_TRANSACTION (-70)", 10},
      {{"described", "fail", "-12345"}, "fail failed: UNKNOWN_STATUS (-12345)", 10},
      {{"described", "truncated"},
       "the reply of truncated does not match its definition: NOT_ENOUGH_DATA (-61)",
       10},
      {{"echo", "1"},
       "'echo' (demo.IEcho) publishes no definition: send it requests by code with 'ipcpoke "
       "call'",
       11},
      {{"refuses", "add", "1", "2"},
       "'refuses' (test.ICalc) publishes no definition (it answers the definition query with "
       "FAILED_TRANSACTION (-70)): send it requests by code with 'ipcpoke call'",
       11},
      {{"garbled", "add", "1"},
       "'garbled' publishes a definition that does not parse: (published definition):2:8: "
       "unknown type 'int33'",
       10},
      {{"nosuch", "add"}, "no service is registered as 'nosuch'", 10},
  };
  // The failure messages read args[1], so every case needs at least two words.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = runCtl(system_, args);
    EXPECT_EQ(result.out, "") << c.args[0] << " " << c.args[1];
    EXPECT_EQ(result.err, "ipcpokectl: " + c.err + "\n");
    EXPECT_EQ(result.status, c.status) << c.args[0] << " " << c.args[1];
  }
  // Nothing creates this socket. The option overrides the manager that the other calls reach, and
  // an unreachable manager has a status of its own, 20, apart from the 10 of a failed call.
  std::string missing = system_.directory() + "/missing.sock";
  ProcessResult unreachable = runCtl(system_, {"call", "described", "add", "--socket", missing});
  EXPECT_EQ(unreachable.err,
            "ipcpokectl: cannot reach the manager at " + missing + ": no such file or directory\n");
  EXPECT_EQ(unreachable.status, 20);
}

// Words that do not fit the definition are a usage error naming the argument, and nothing is
// sent: the service counts no call of any of them.
TEST_F(CtlCallTest, CallArgumentErrorsSendNothing) {
  // Asserted, because the count at the end means something only if it starts from zero.
  ASSERT_EQ(callsSoFar(), "count: 0\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Byte positions count from 1 and may lie just past the end. In {x: 1}, six bytes long, the
  // missing y is noticed after the closing brace, at byte 7; in {x: 1, y: 2, z: 3} the unknown z
  // is refused once its name is read, at the colon, byte 15. The integers out of range are one
  // step beyond each limit of int32. An empty word still counts as an argument, so reset refuses
  // it.
  const Case cases[] = {
      {{"add", "x", "2"}, "argument 'a' (int32) of add: not an int32: \"x\""},
      {{"add", "-1.5", "0"}, "argument 'a' (int32) of add: not an int32: \"-1.5\""},
      {{"add", "2147483648", "1"},
       "argument 'a' (int32) of add: out of range for int32: \"2147483648\""},
      {{"add", "1", "-2147483649"},
       "argument 'b' (int32) of add: out of range for int32: \"-2147483649\""},
      {{"add", "1"}, "missing argument 'b' (int32) of add"},
      {{"add", "1", "2", "3"}, "extra argument \"3\": add takes 2 arguments"},
      {{"reset", ""}, "extra argument \"\": reset takes 0 arguments"},
      {{"scale", "{x: 1}", "2"},
       "argument 'p' (Point) of scale: not a valid Point: field 'y' missing at byte 7"},
      {{"scale", "{x: 1, y: 2, z: 3}", "2"},
       "argument 'p' (Point) of scale: not a valid Point: no field 'z' in Point at byte 15"},
      {{"join", "[\"a\", 1]", "x"},
       "argument 'words' (string[]) of join: not a valid string[]: expected a string at byte 7"},
      {{"join", "[\"a\"", "x"},
       "argument 'words' (string[]) of join: not a valid string[]: expected ',' or ']' at byte 5"},
      {{"greet", "x", "maybe"},
       "argument 'loud' (bool) of greet: not a bool (true or false): \"maybe\""},
      {{"greet", "\xff", "true"}, "argument 'name' (string?) of greet: not UTF-8 text"},
      {{"sub", "1"}, "test.ICalc has no method 'sub'"},
      {{"99"}, "test.ICalc has no method '99'"},
      {{"0x5F444546"}, "test.ICalc has no method '0x5F444546'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"call", "described"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = runCtl(system_, args);
    EXPECT_EQ(result.out, "") << c.args[0];
    // The hint follows every one of these errors, unknown methods included, since introspect lists
    // both the methods and their types.
    EXPECT_EQ(result.err, "ipcpokectl: " + c.err + "\n" + TRY) << c.args[0];
    EXPECT_EQ(result.status, 2) << c.args[0];
  }
  // One, not zero: the first callsSoFar() was itself a request. Any case above that reached the
  // service would have raised this further.
  EXPECT_EQ(callsSoFar(), "count: 1\n");
}

}  // namespace
}  // namespace ipcpoke::harness
