// Resolving a requested application (pid, bundle identifier, or both) to the
// process objects of its family.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processes/processes.hpp"
#include "processes/sim_world.hpp"

namespace ostrel::test {
namespace {

// Arranges nine objects with related and unrelated bundle identifiers, then checks which of them
// Processes::objectIDs selects for a pid, a bundle or both. A pid found in the catalogue decides
// alone and takes the dot-bounded family; otherwise the bundle is tried, by plain prefix and by
// root. Results follow the catalogue's order, so one test pins that order before the resolution
// cases rely on it.
struct MatchCase {
  const char* what;
  std::optional<std::int32_t> matching;
  std::optional<std::string> bundle;
  std::vector<std::uint32_t> expected;  // in catalogue order
};

class MatchingTest : public SimWorldTest {
 protected:
  void SetUp() override {
    SimWorldTest::SetUp();
    // Object IDs follow the identifiers; the names make the catalogue's order
    // (recorders first, then players, then by name) differ from both.
    add(1, 500, "a.b.c", "main", 0, 1);
    add(2, 501, "a.b.c.aux", "aux", 1, 0);
    add(3, 502, "a.b.c.aux.gpu", "gpu", 0, 0);
    add(4, 503, "a.b.cx", "cx", 0, 0);
    add(5, 504, "a.b.d", "d", 0, 0);
    add(6, 505, "a.b.c.d.other", "b-other", 0, 0);
    add(7, 600, std::nullopt, "daemon", 0, 1);
    add(8, 601, "x.y", "xy", 0, 0);
    add(9, 602, std::nullopt, "zz-daemon", 0, 0);
    // Catalogue order: 2 (records), 7, 1 (play: daemon, main), then by name
    // b-other, cx, d, gpu, xy, zz-daemon.
  }

  void add(std::uint32_t id, std::int32_t pid, std::optional<std::string> bundle, std::string name,
           std::uint32_t input, std::uint32_t output) {
    // The application and the object share a pid, which ties the name to the entry. An object
    // without a bundle keeps nullopt in the catalogue, while its application gets an empty string.
    apps().launch({.pid = pid, .bundle = bundle.value_or(""), .name = std::move(name)});
    catalogue().add({.id = id, .pid = pid, .bundle = std::move(bundle), .input = input, .output = output});
  }
};

TEST_F(MatchingTest, CatalogueOrderIsAsArranged) {
  std::vector<std::uint32_t> order;
  for (const auto& p : Processes::list(*simulated)) order.push_back(p.objectID);
  // If sorting changes, this fails too and shows that the expected lists below, written in this
  // order, need the same look.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 7, 1, 6, 4, 5, 3, 8, 9}));
}

TEST_F(MatchingTest, Resolution) {
  // Pid 500 has "a.b.c", so identifiers beginning "a.b.c." join it and "a.b.cx" (object 4) does
  // not. Unknown pid 999 falls back to the bundle, where the plain prefix lets object 4 in. For
  // "a.b.c.zzz" nothing has that prefix, but its root "a.b.c" still finds objects 1, 2, 3 and 6.
  const std::vector<MatchCase> cases{
      {"pid of an application: itself and its auxiliaries, dot-bounded", 500, std::nullopt, {2, 1, 6, 3}},
      {"pid of an auxiliary: also its application and its root's family", 501, std::nullopt, {2, 1, 6, 3}},
      {"pid path ignores the bundle argument", 500, "x.y", {2, 1, 6, 3}},
      {"pid with an empty bundle: exactly that object", 600, "a.b.c", {7}},
      {"pid of a three-piece identifier: its root matches only itself", 601, std::nullopt, {8}},
      {"pid of a prefix-sharing sibling stays alone", 503, std::nullopt, {4}},
      {"unknown pid: bundle path, plain prefix takes a.b.cx", 999, "a.b.c", {2, 1, 6, 4, 3}},
      {"bundle alone", std::nullopt, "a.b.c", {2, 1, 6, 4, 3}},
      {"bundle matched by root only", std::nullopt, "a.b.c.zzz", {2, 1, 6, 3}},
      {"bundle of an auxiliary: prefix and root", std::nullopt, "a.b.c.aux", {2, 1, 6, 3}},
      {"bundle shorter than a piece: plain prefix", std::nullopt, "a.b", {2, 1, 6, 4, 5, 3}},
      {"bundle compared case-sensitively", std::nullopt, "A.B.C", {}},
      {"empty bundle matches every entry", std::nullopt, "", {2, 7, 1, 6, 4, 5, 3, 8, 9}},
      {"unknown pid without a bundle", 999, std::nullopt, {}},
      {"nothing requested", std::nullopt, std::nullopt, {}},
      {"bundle matching nothing", std::nullopt, "q.r.s", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Processes::objectIDs(*simulated, c.matching, c.bundle), c.expected) << c.what;
}

TEST_F(MatchingTest, UnreadableCatalogueGivesNothing) {
  // Both arguments would match objects if the list could be read, so the empty result comes from
  // the failed size query.
  catalogue().script({.sizeStatus = 1});
  EXPECT_TRUE(Processes::objectIDs(*simulated, 500, "a.b.c").empty());
}

}  // namespace
}  // namespace ostrel::test
