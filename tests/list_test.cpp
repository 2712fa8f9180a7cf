// `ipcpoke list`: every registered name with the interface its service reports, against real
// services, well-behaved and not, on a private manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/tool_case.h"

namespace ipcpoke::harness {
namespace {

// One private system: the fixture processes to start (each a list of NAME=INTERFACE[:behaviour]),
// and the listing every command line in `runs` must print.
struct ListScenario {
  const char* title;
  std::vector<std::vector<std::string>> processes;
  std::string listing;
  std::vector<std::vector<std::string>> runs = {{"list"}};
  std::vector<std::string> toolEnv = {};
  std::string err = "";
  int status = 0;
};

void expectListing(const ListScenario& scenario) {
  SCOPED_TRACE(scenario.title);
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  for (const std::vector<std::string>& services : scenario.processes) {
    ASSERT_TRUE(system.startFixture(services));
  }
  std::vector<ToolCase> cases;
  for (const std::vector<std::string>& args : scenario.runs) {
    cases.push_back({args, scenario.listing, scenario.err, scenario.status});
  }
  expectToolCases(system, cases, scenario.toolEnv);
}

TEST(ListTest, Listings) {
  const ListScenario scenarios[] = {
      {"no services", {}, "Found 0 services:\n"},
      {"one service", {{"solo=test.ISolo"}}, "Found 1 services:\n0\tsolo: [test.ISolo]\n"},
      {"sorted by UTF-16 units, not by registration or code point",
       {{"zeta=t.IZeta", "\xef\xbc\xa1=t.IFullA", "Alpha=t.IAlpha", "beta=t.IBeta",
         "\xf0\x9f\x98\x80=t.ISmile", "_x=t.IUnder", "\xc3\xa9t\xc3\xa9=t.IEte", "b=t.IB"},
        {"m=t.IM"}},
       "Found 9 services:\n"
       "0\tAlpha: [t.IAlpha]\n"
       "1\t_x: [t.IUnder]\n"
       "2\tb: [t.IB]\n"
       "3\tbeta: [t.IBeta]\n"
       "4\tm: [t.IM]\n"
       "5\tzeta: [t.IZeta]\n"
       "6\t\xc3\xa9t\xc3\xa9: [t.IEte]\n"
       "7\t\xf0\x9f\x98\x80: [t.ISmile]\n"
       "8\t\xef\xbc\xa1: [t.IFullA]\n",
       {{"list"}, {"list", "extra", "words"}, {"list", "-h"}, {"--", "list"}, {"list", ""}}},
      {"a service whose interface query fails",
       {{"broken=t.IBroken:query-fails", "fine=t.IFine"}},
       "Found 2 services:\n0\tbroken: []\n1\tfine: [t.IFine]\n"},
      {"a service that reports an empty interface name",
       {{"blank="}},
       "Found 1 services:\n0\tblank: []\n"},
      {"non-ASCII name and interface, one outside the BMP",
       {{"caf\xc3\xa9=d\xc3\xa9mo.I\xf0\x9f\x98\x80"}},
       "Found 1 services:\n0\tcaf\xc3\xa9: [d\xc3\xa9mo.I\xf0\x9f\x98\x80]\n"},
      {"a slow service only delays the listing",
       {{"slow=t.ISlow:slow-query", "swift=t.ISwift"}},
       "Found 2 services:\n0\tslow: [t.ISlow]\n1\tswift: [t.ISwift]\n"},
      {"a service that never answers the query times out and the listing goes on",
       {{"hang=t.IHang:query-never-replies"}, {"next=t.INext"}},
       "Found 2 services:\n0\thang: []\n1\tnext: [t.INext]\n",
       {{"list"}},
       {"IPCPOKE_TIMEOUT_MS=300"}},
      // The time-out is waited out once for a process: the later names of the process that let
      // it pass fail their lookups at once, each with a message, and the listing goes on.
      {"the names of a process whose service hangs, after the one that hung",
       {{"a-hang=t.IHang:query-never-replies", "b-mate=t.IMate", "c-mate=t.IMate"},
        {"d-next=t.INext"}},
       "Found 4 services:\n0\ta-hang: []\n1\tb-mate: []\n2\tc-mate: []\n3\td-next: [t.INext]\n",
       {{"list"}},
       {"IPCPOKE_TIMEOUT_MS=300"},
       "ipcpoke: Lookup of b-mate failed: TIMED_OUT (-110)\n"
       "ipcpoke: Lookup of c-mate failed: TIMED_OUT (-110)\n",
       10},
      // Names and interfaces are looked up and sent as the exact units the manager holds; only
      // the printed text is narrowed to UTF-8, an unpaired surrogate as U+FFFD, a zero unit as
      // nothing, a control character as \xNN.
      {"units the display narrows",
       {{"x\\uD800=t.I\\uDC00", "u0=\\u0001\\u001f", "u1=a\\u0000b", "u2=tab\tin", "u3=del\x7f",
         "u4=\\uDC00\\uD800", "u5=\\uD83D\\uDE00", "u6=\\u00e9t\\u00e9"}},
       "Found 8 services:\n"
       "0\tu0: [\\x01\\x1f]\n"
       "1\tu1: [ab]\n"
       "2\tu2: [tab\\x09in]\n"
       "3\tu3: [del\\x7f]\n"
       "4\tu4: [\xef\xbf\xbd\xef\xbf\xbd]\n"
       "5\tu5: [\xf0\x9f\x98\x80]\n"
       "6\tu6: [\xc3\xa9t\xc3\xa9]\n"
       "7\tx\xef\xbf\xbd: [t.I\xef\xbf\xbd]\n"},
      // A service must not be able to forge a line of the listing or drive the terminal: every
      // C0 control, DEL and C1 control it reports is written as \xNN, and the listing keeps one
      // line per service. The names sit on each side of the characters the manager refuses.
      {"RegressionControlCharactersInInterfaceNamesAreEscaped",
       {{"b =x]\n1\tfake\\u003a [demo.IEcho", "b~=\x1b[31mred\x07\r", "b\xc2\xa0=\\u0080\\u009b\\u009f\\u00a0",
         "b=\x7f~ \x1f"}},
       "Found 4 services:\n"
       "0\tb: [\\x7f~ \\x1f]\n"
       "1\tb : [x]\\x0a1\\x09fake: [demo.IEcho]\n"
       "2\tb~: [\\x1b[31mred\\x07\\x0d]\n"
       "3\tb\xc2\xa0: [\\x80\\x9b\\x9f\xc2\xa0]\n"},
      // The first query kills the process holding both b- names; a second run would list fewer.
      {"a service that dies during the listing",
       {{"a-first=t.IA"}, {"b-dies=t.IB:dies-on-query", "b-sibling=t.IS"}, {"c-last=t.IC"}},
       "Found 4 services:\n0\ta-first: [t.IA]\n1\tb-dies: []\n2\tb-sibling: []\n"
       "3\tc-last: [t.IC]\n"},
  };
  for (const ListScenario& scenario : scenarios) expectListing(scenario);
}

TEST(ListTest, DemoServices) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({"--extra", "3"}, {"echo", "adder", "echo-0", "echo-1", "echo-2"}));
  expectToolCases(system, {{{"list"},
                            "Found 7 services:\n"
                            "0\tadder: [demo.IAdder]\n"
                            "1\tcalc: [demo.ICalc]\n"
                            "2\techo: [demo.IEcho]\n"
                            "3\techo-0: [demo.IEcho]\n"
                            "4\techo-1: [demo.IEcho]\n"
                            "5\techo-2: [demo.IEcho]\n"
                            "6\twhoami: [demo.IWhoAmI]\n",
                            "",
                            0}});
}

// Long names fill several manager replies; the listing must stitch them together in order.
TEST(ListTest, ListingLongerThanOneManagerReply) {
  constexpr int PROCESSES = 3;
  constexpr int NAMES_PER_PROCESS = 100;
  constexpr size_t NAME_UNITS = 1000;
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  std::vector<std::string> names;
  for (int p = 0; p < PROCESSES; ++p) {
    std::vector<std::string> services;
    for (int i = 0; i < NAMES_PER_PROCESS; ++i) {
      char prefix[8];
      // Interleave the processes so that every page holds names of all of them.
      std::snprintf(prefix, sizeof prefix, "%04d", i * PROCESSES + p);
      std::string name = prefix + std::string(NAME_UNITS - 4, 'x');
      services.push_back(name + "=t.IPage" + std::to_string(p));
      names.push_back(name);
    }
    ASSERT_TRUE(system.startFixture(services));
  }
  std::sort(names.begin(), names.end());
  std::string listing = "Found " + std::to_string(names.size()) + " services:\n";
  for (size_t i = 0; i < names.size(); ++i) {
    int index = std::stoi(names[i].substr(0, 4));
    listing += std::to_string(i) + "\t" + names[i] + ": [t.IPage" +
               std::to_string(index % PROCESSES) + "]\n";
  }
  ProcessResult got = system.runTool({"list"});
  EXPECT_TRUE(got.out == listing) << "the listing differs; it has " << got.out.size() << " bytes, "
                                  << listing.size() << " expected";
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

}  // namespace
}  // namespace ipcpoke::harness
