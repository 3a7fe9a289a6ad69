// The catalogue read from a scripted audio system: list queries, per-object
// queries, the naming rule and the sort.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processes/processes.hpp"
#include "processes/sim_world.hpp"

namespace ostrel::test {
namespace {

using platform::sim::Catalogue;

// Scripts the simulated catalogue and running applications, then calls Processes::list and checks
// which objects survive, how their fields and names are derived and in what order they come back.
// The tests share the fixture's world within one test body, so a loop over cases has to set its
// inputs again on every pass. Most checks compare object IDs alone, since those identify an entry
// whatever its name. The root rule that naming relies on is tested separately, without a world.
std::vector<std::uint32_t> objectIDsOf(const std::vector<AudioProcess>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& p : list) out.push_back(p.objectID);
  return out;
}

std::vector<std::string> namesOf(const std::vector<AudioProcess>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.name);
  return out;
}

class CatalogueTest : public SimWorldTest {};

// Handed to the scripted queries wherever a case needs one to fail; the checks look at the
// resulting entries, not at this value.
constexpr platform::Status kFail = 0x6e6f7065;

// The reference points into the caller's list, so that list must outlive it. A missing ID throws,
// which fails the test instead of letting it read some other entry.
const AudioProcess& byID(const std::vector<AudioProcess>& list, std::uint32_t id) {
  for (const auto& p : list)
    if (p.objectID == id) return p;
  throw std::out_of_range("no such object in the catalogue");
}

// Three silent processes named so that the sort keeps them in system order.
std::vector<SimObject> threeObjects() {
  // No application is launched for these pids, so the ascending bundle identifiers supply the
  // order.
  return {{.id = 11, .pid = 101, .bundle = "a.one"},
          {.id = 12, .pid = 102, .bundle = "b.two"},
          {.id = 13, .pid = 103, .bundle = "c.three"}};
}

struct ListCase {
  const char* what;
  // An empty script leaves every list query succeeding; a case names only the setting it disturbs.
  Catalogue::ListScript script;
  std::vector<std::uint32_t> expected;
};

TEST_F(CatalogueTest, ObjectListQueries) {
  // The IDs are four bytes each. A reported size of 9 therefore holds 9 / 4 = 2 whole IDs, 3 holds
  // none, and 40 has room for ten, of which seven stay zero and are dropped. A write limit of 4
  // delivers just the first ID although the size promised three.
  const std::vector<ListCase> cases{
      {"everything answers", {}, {11, 12, 13}},
      {"size query fails", {.sizeStatus = kFail}, {}},
      {"list query fails", {.listStatus = kFail}, {}},
      {"size not a multiple of four: whole IDs only", {.reportedSize = 9}, {11, 12}},
      {"size below one ID", {.reportedSize = 3}, {}},
      {"size larger than the list: the zero IDs left over drop out", {.reportedSize = 40}, {11, 12, 13}},
      {"list writes fewer bytes than its size", {.writeLimit = 4}, {11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    catalogue().set(threeObjects());
    // Replaces the previous case's script; a failure status left over from it would empty the next
    // list too.
    catalogue().script(c.script);
    EXPECT_EQ(objectIDsOf(Processes::list(*simulated)), c.expected);
  }
}

TEST_F(CatalogueTest, ReadsEachObjectsQueries) {
  catalogue().set({
      {.id = 1, .pid = 10, .bundle = "app.plain", .input = 0, .output = 0},
      {.id = 2, .pid = 20, .bundle = "app.unreadable", .pidStatus = kFail},
      {.id = 3, .pid = -7, .bundle = std::nullopt},
      {.id = 4, .pid = 40, .bundle = "app.hidden", .bundleStatus = kFail},
      // Any non-zero value means running; a failed query means not running,
      // whatever the value behind it.
      {.id = 5, .pid = 50, .bundle = "app.busy", .input = 2, .output = 0x80000000u},
      {.id = 6, .pid = 60, .bundle = "app.flaky", .input = 1, .output = 1, .outputStatus = kFail},
      {.id = 7, .pid = 70, .bundle = "app.deaf", .input = 1, .output = 1, .inputStatus = kFail},
  });
  // Objects 5 and 6 record, 7 only plays, and 3, 4 and 1 are silent, which gives the groups of the
  // expected order. Among the silent ones, 3 and 4 have no readable bundle and end up with an
  // empty name, so they come before "app.plain" and keep their system order between themselves.
  const auto list = Processes::list(*simulated);

  // The object whose pid cannot be read is left out; its neighbours stay.
  ASSERT_EQ(objectIDsOf(list), (std::vector<std::uint32_t>{5, 6, 7, 3, 4, 1}));
  const auto& busy = byID(list, 5);
  EXPECT_EQ(busy.pid, 50);
  EXPECT_EQ(busy.bundle, "app.busy");
  // The raw values were 2 and 0x80000000. A test for exactly 1, or for a positive signed number,
  // would miss one or both.
  EXPECT_TRUE(busy.mic);
  EXPECT_TRUE(busy.output);
  EXPECT_TRUE(byID(list, 6).mic);
  EXPECT_FALSE(byID(list, 6).output);
  EXPECT_FALSE(byID(list, 7).mic);
  EXPECT_TRUE(byID(list, 7).output);
  EXPECT_EQ(byID(list, 4).bundle, "");  // the bundle query failed
  const auto& bare = byID(list, 3);
  // A negative pid from a successful query is an ordinary value, not a sign of failure; only the
  // query's status drops an object.
  EXPECT_EQ(bare.pid, -7);
  EXPECT_EQ(bare.bundle, "");
  EXPECT_FALSE(bare.mic);
  EXPECT_FALSE(bare.output);
  EXPECT_FALSE(byID(list, 1).mic);
  EXPECT_FALSE(byID(list, 1).output);
}

// The object under test has pid 500 in every case. The running applications are launched in the
// order listed, which matters where two share a bundle identifier.
struct NamingCase {
  const char* what;
  std::optional<std::string> bundle;
  std::vector<SimApp> running;
  std::optional<std::string> command;  // of pid 500
  std::string expected;
};

TEST_F(CatalogueTest, NamingRule) {
  // For "com.vendor.app.helper.gpu" the process has no name of its own, so the root
  // "com.vendor.app" is looked up and pid 1 supplies "Vendor App". When the first application with
  // that root is unnamed, the search stops there and the command name is used, even though pid 2
  // has a name.
  const std::vector<NamingCase> cases{
      {"the application's own name comes first",
       "com.vendor.app.helper",
       {{.pid = 500, .bundle = "com.vendor.app.helper", .name = "Helper"},
        {.pid = 1, .bundle = "com.vendor.app", .name = "Vendor App"}},
       "helper",
       "Helper"},
      {"an unnamed auxiliary executable takes its parent application's name",
       "com.vendor.app.helper.gpu",
       {{.pid = 500, .bundle = "com.vendor.app.helper.gpu", .name = std::nullopt},
        {.pid = 1, .bundle = "com.vendor.app", .name = "Vendor App"}},
       "gpu",
       "Vendor App"},
      {"only the first application with the root counts",
       "com.vendor.app.helper",
       {{.pid = 1, .bundle = "com.vendor.app", .name = std::nullopt},
        {.pid = 2, .bundle = "com.vendor.app", .name = "Vendor App"}},
       "helper",
       "helper"},
      {"an identifier that is its own root is not looked up again",
       "com.vendor.app",
       {{.pid = 1, .bundle = "com.vendor.app", .name = "Vendor App"}},
       "vendor-app",
       "vendor-app"},
      {"no bundle: the short command name", std::nullopt, {}, "pipewire", "pipewire"},
      {"a command name ends at its first NUL", std::nullopt, {}, std::string("sox\0junk", 8), "sox"},
      {"a command name cut inside a character is repaired", std::nullopt, {}, "caf\xC3", "caf\uFFFD"},
      {"nothing else: the bundle identifier", "org.example.daemon", {}, std::nullopt, "org.example.daemon"},
      {"nothing at all: empty", std::nullopt, {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh applications keep one case's names and commands out of the next. The platform is made
    // again after the swap and before the launches, so that it works from the new part.
    world->apps = std::make_shared<platform::sim::Apps>();
    simulated = platform::sim::makePlatform(world);
    for (const auto& a : c.running) apps().launch(a);
    apps().setCommand(500, c.command);
    catalogue().set({{.id = 1, .pid = 500, .bundle = c.bundle}});
    const auto list = Processes::list(*simulated);
    // Stops the test here on a wrong count, because the next line indexes the first entry.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, c.expected);
  }
}

struct SortCase {
  const char* what;
  std::vector<SimObject> objects;
  std::vector<std::uint32_t> expected;
};

TEST_F(CatalogueTest, SortOrder) {
  // Uses the ID as the pid for both the application and the object, which is how the catalogue
  // finds the name. The bundle stays unset so that nothing but the launched name decides the sort.
  auto named = [this](std::uint32_t id, std::string name, std::uint32_t input = 0,
                      std::uint32_t output = 0) {
    apps().launch({.pid = static_cast<std::int32_t>(id), .name = std::move(name)});
    return SimObject{.id = id, .pid = static_cast<std::int32_t>(id), .input = input, .output = output};
  };
  // Names are set up once; the cases below only pick objects.
  const auto other = named(1, "Aardvark");
  const auto player = named(2, "Beaver", 0, 1);
  // Last by name yet expected first, since recording outranks the name; "Aardvark" is the opposite
  // case.
  const auto recorder = named(3, "Zebra", 1, 0);
  const auto recPlayB = named(4, "b", 1, 1);
  const auto recPlayA = named(5, "a", 1, 1);
  const auto twinFirst = named(6, "Twin");
  const auto twinSecond = named(7, "Twin");
  const auto lower = named(8, "apple");
  const auto upper = named(9, "Zoom");
  // By raw bytes the leading "e" (0x65) would sort before "f" (0x66); composed, the first
  // character is U+00E9, which sorts after it.
  const auto decomposed = named(10, "e\u0301t\u00e9");  // NFC "été" sorts after "f"
  const auto plainF = named(11, "f");
  const auto longer = named(12, "Zoom Helper");
  // In UTF-16 this starts with the unit 0xD83D, below 0xFF5E, and would come first. As a code
  // point 0x1F600 is the larger, so 14 precedes 13.
  const auto astral = named(13, "\U0001F600");  // code point order, not UTF-16 units
  const auto fullwidth = named(14, "\uFF5E");

  const std::vector<SortCase> cases{
      {"recorder, player, other, whatever their names", {other, player, recorder}, {3, 2, 1}},
      {"recording players by name", {recPlayB, recPlayA, player}, {5, 4, 2}},
      {"ties keep the system's order", {twinSecond, twinFirst}, {7, 6}},
      {"ties keep the system's order (reversed)", {twinFirst, twinSecond}, {6, 7}},
      {"uppercase before lowercase", {lower, upper}, {9, 8}},
      {"a proper prefix first", {longer, upper}, {9, 12}},
      {"composed forms compared", {decomposed, plainF}, {11, 10}},
      {"scalar values compared", {astral, fullwidth}, {14, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    catalogue().set(c.objects);
    EXPECT_EQ(objectIDsOf(Processes::list(*simulated)), c.expected);
  }
}

TEST_F(CatalogueTest, LongRunsOfTiesKeepTheSystemsOrder) {
  // Long enough that an unstable sort would reorder equal entries.
  std::vector<SimObject> objects;
  std::vector<std::uint32_t> expected;
  for (std::uint32_t id = 1; id <= 64; ++id) {
    const bool recording = id % 3 == 0;
    // Equal pid and bundle give every entry the same name, leaving the recording flag as the only
    // difference.
    objects.push_back({.id = id, .pid = 1, .bundle = "same", .input = recording ? 1u : 0u});
    if (recording) expected.push_back(id);
  }
  // The second pass appends the silent IDs, so the expected list is 3, 6, ... 63 followed by 1, 2,
  // 4, ... 64, each group in system order.
  for (std::uint32_t id = 1; id <= 64; ++id)
    if (id % 3 != 0) expected.push_back(id);
  catalogue().set(objects);
  EXPECT_EQ(objectIDsOf(Processes::list(*simulated)), expected);
}

TEST_F(CatalogueTest, NamesKeepTheirOwnForm) {
  // Sorting compares composed forms but reports names as the system gave them.
  apps().launch({.pid = 1, .name = "Cafe\u0301"});
  catalogue().set({{.id = 1, .pid = 1}});
  EXPECT_EQ(namesOf(Processes::list(*simulated)), (std::vector<std::string>{"Cafe\u0301"}));
}

struct RootCase {
  std::string bundle;
  std::string root;
};

TEST(RootBundle, FirstThreePiecesOfFourOrMore) {
  // Empty pieces are not counted: "a..b.c.d" has four pieces and yields "a.b.c", whereas ".a.b.c."
  // has three and comes back unchanged, outer dots included.
  const std::vector<RootCase> cases{
      {"a.b.c.d.e", "a.b.c"}, {"a.b.c.d", "a.b.c"},   {"a..b.c.d", "a.b.c"},
      {"..a...b.c.d..", "a.b.c"}, {"a.b.c", "a.b.c"}, {".a.b.c.", ".a.b.c."},
      {"a..b", "a..b"},        {"", ""},              {"...", "..."},
      {"com.vendor.app.helper", "com.vendor.app"},
  };
  for (const auto& c : cases) EXPECT_EQ(Processes::rootBundle(c.bundle), c.root) << c.bundle;
}

}  // namespace
}  // namespace ostrel::test
