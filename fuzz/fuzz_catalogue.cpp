// The catalogue over arbitrary simulated systems: any process objects, any
// failing queries, a size or list answer that disagrees with the objects,
// running applications with any names. Processes::list must hand out
// exactly the objects the system lists and answers for, sorted (input
// first, then output, then by canonical name) with ties in the system's
// order; Processes::objectIDs must pick a subsequence of the catalogue that
// holds what it promises.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "text/utf8.hpp"
#include "fuzz_support.hpp"
#include "sim/sim_platform.hpp"
#include "processes/canonical.hpp"
#include "processes/processes.hpp"

namespace {

using namespace ostrel;
namespace sim = platform::sim;
using fuzz::require;

// Identifiers that share roots and prefixes, so families and matches occur.
const char* const kBundles[] = {
    "", "us.zoom.Zoom", "us.zoom", "us.zoom.Zoom.helper", "us.zoom.xos", "us.zoom.Zoom.helper.GPU",
    "com.google.Chrome", "com.google.Chrome.helper.Renderer", "com..google.Chrome.x", "a.b.c.d",
    "a.b.c.d.e", ".a.b.c.d", "us.zoom.Zoom.", "us", "com.microsoft.teams2", "com.microsoft.teams2.x"};

// Names that sort differently by bytes and by canonical form, or are broken.
const char* const kNames[] = {"Zoom", "zoom", "e\xcc\x81t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9",
                              "e\xcc\x81", "", "\xff\xfe", "A\xcc\x8a", "\xe2\x84\xab", "\xc3\x85"};

// One draw in five gives up to 16 arbitrary bytes, the rest an entry of the pool. Exhausted input
// makes the provider return the lower bound, so such a call ends in an empty string. `count` must
// not be zero, or `count - 1` wraps around.
std::string pick(FuzzedDataProvider& in, const char* const* pool, std::size_t count) {
  if (in.ConsumeIntegralInRange(0, 4) == 0) return in.ConsumeRandomLengthString(16);
  return pool[in.ConsumeIntegralInRange<std::size_t>(0, count - 1)];
}

// Fails for one value in eight. Zero is also what exhausted input yields, so objects built after
// the bytes run out have failing queries.
platform::Status status(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange(0, 7) == 0 ? sim::Catalogue::kBadObject : platform::kNoErr;
}

// The script of the simulated system, kept beside the world so that visible() can work out the
// expected list without asking the code under test.
struct System {
  std::vector<sim::Catalogue::Object> objects;
  sim::Catalogue::ListScript script;
};

System makeSystem(FuzzedDataProvider& in, sim::World& world) {
  System s;
  // Distinct nonzero IDs in an arbitrary order, as a system hands them out.
  std::vector<platform::ObjectID> ids;
  for (platform::ObjectID id = 1; id <= 16; ++id) ids.push_back(id);
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < count; ++i) {
    // A partial shuffle: position i swaps only with itself or a later one, so IDs already handed
    // out stay put and none repeats. With i = 0 and a draw of 4, object 0 gets ID 5 while ID 1
    // moves to index 4 and can still be drawn. This needs `count` to stay within the 16 IDs.
    std::swap(ids[i], ids[in.ConsumeIntegralInRange<std::size_t>(i, ids.size() - 1)]);
    sim::Catalogue::Object o;
    o.id = ids[i];
    // The narrow range makes objects share a pid and meet the applications and commands set up
    // below, which draw from the same range.
    o.pid = in.ConsumeIntegralInRange<std::int32_t>(-1, 8);
    // An unset bundle differs from an empty one here, but checkList expects an empty string for
    // both.
    if (in.ConsumeIntegralInRange(0, 5) != 0) o.bundle = pick(in, kBundles, std::size(kBundles));
    o.input = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
    o.output = in.ConsumeIntegralInRange<std::uint32_t>(0, 2);
    o.pidStatus = status(in);
    o.bundleStatus = status(in);
    o.inputStatus = status(in);
    o.outputStatus = status(in);
    s.objects.push_back(o);
  }
  if (in.ConsumeIntegralInRange(0, 15) == 0) s.script.sizeStatus = 1;
  if (in.ConsumeIntegralInRange(0, 15) == 0) s.script.listStatus = 1;
  // A size that disagrees with the list (never absurd: the system's sizes
  // are those of its lists), and a list cut short.
  if (in.ConsumeIntegralInRange(0, 5) == 0) s.script.reportedSize = in.ConsumeIntegralInRange<std::uint32_t>(0, 80);
  // The limit is in bytes, four to an ID: 12 objects fill 48, so larger limits cut nothing, and
  // one that is no multiple of four ends inside an ID.
  if (in.ConsumeIntegralInRange(0, 5) == 0) s.script.writeLimit = in.ConsumeIntegralInRange<std::uint32_t>(0, 80);
  world.catalogue->set(s.objects);
  world.catalogue->script(s.script);

  for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
    sim::Apps::Application app;
    app.pid = in.ConsumeIntegralInRange<std::int32_t>(-1, 8);
    app.bundle = pick(in, kBundles, std::size(kBundles));
    if (in.ConsumeBool()) app.name = pick(in, kNames, std::size(kNames));
    world.apps->launch(app);
  }
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    world.apps->setCommand(in.ConsumeIntegralInRange<std::int32_t>(-1, 8), pick(in, kNames, std::size(kNames)));
  }
  return s;
}

// The objects the catalogue must hold, in the system's order: the IDs the
// list query hands out whose pid query answers.
std::vector<sim::Catalogue::Object> visible(const System& s) {
  // If either query fails, the catalogue must be empty, not partial.
  if (s.script.sizeStatus != platform::kNoErr || s.script.listStatus != platform::kNoErr) return {};
  // Whole IDs only, and no more than exist: with 5 objects, a reported size of 14 gives 3, while
  // 80 gives 20 and is capped to 5. A write limit of 10 then lowers the count to 2.
  std::size_t count = s.script.reportedSize.value_or(s.objects.size() * 4) / 4;
  count = std::min(count, s.objects.size());
  if (s.script.writeLimit) count = std::min<std::size_t>(count, *s.script.writeLimit / 4);
  std::vector<sim::Catalogue::Object> out;
  // The cut comes before the filter: an object whose pid query fails still uses up a place in the
  // list.
  for (std::size_t i = 0; i < count; ++i)
    if (s.objects[i].pidStatus == platform::kNoErr) out.push_back(s.objects[i]);
  return out;
}

void checkList(const System& s, const std::vector<AudioProcess>& list) {
  const auto expected = visible(s);
  require(list.size() == expected.size(), "one entry per listed object that answers");
  std::map<platform::ObjectID, std::size_t> order;
  // Position in the system's order, needed for the membership check and again for the ties at the
  // end.
  for (std::size_t i = 0; i < expected.size(); ++i) order[expected[i].id] = i;
  for (const auto& p : list) {
    require(order.count(p.objectID) == 1, "entries are listed objects");
    const auto& o = expected[order[p.objectID]];
    require(p.pid == o.pid, "pid as the system answers");
    // Only a failing pid query removes an object; failures of the other queries leave the entry
    // with an empty bundle or a false flag.
    const bool bundleKnown = o.bundleStatus == platform::kNoErr && o.bundle;
    require(p.bundle == (bundleKnown ? utf8::repaired(*o.bundle) : ""), "bundle as the system answers");
    require(p.mic == (o.inputStatus == platform::kNoErr && o.input != 0), "input flag");
    require(p.output == (o.outputStatus == platform::kNoErr && o.output != 0), "output flag");
    require(fuzz::decode(p.name) && fuzz::decode(p.bundle), "names are well-formed text");
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    const auto& a = list[i - 1];
    const auto& b = list[i];
    // The flags are negated because false sorts before true: an input-only process has (false,
    // true) and precedes an output-only one with (true, false).
    const auto key = [](const AudioProcess& p) { return std::make_tuple(!p.mic, !p.output, canonical(p.name)); };
    require(!(key(b) < key(a)), "sorted: input, output, canonical name");
    if (key(a) == key(b)) require(order[a.objectID] < order[b.objectID], "ties keep the system's order");
  }
}

// Mirrors the precedence of a request: a pid found in the catalogue decides alone, and the bundle
// counts only when no pid is given or none matches.
void checkSelection(platform::Platform& system, const std::vector<AudioProcess>& list,
                    std::optional<std::int32_t> pid, const std::optional<std::string>& bundle) {
  const auto selected = Processes::objectIDs(system, pid, bundle);
  // A subsequence of the catalogue, each object at most once.
  std::size_t at = 0;
  // `at` only moves forward, so a wrong order or a repeat runs off the end. With a catalogue of 7,
  // 3, 9 and a selection of 9, 3, finding 9 leaves `at` at 3 and the search for 3 fails.
  for (auto id : selected) {
    while (at < list.size() && list[at].objectID != id) ++at;
    require(at < list.size(), "selection in catalogue order, each once");
    ++at;
  }
  const auto has = [&](std::uint32_t id) { return std::count(selected.begin(), selected.end(), id) == 1; };
  // Several entries can share a pid; the first in catalogue order is the one that counts.
  const auto found = pid ? std::find_if(list.begin(), list.end(), [&](const AudioProcess& p) { return p.pid == *pid; })
                         : list.end();
  if (found != list.end()) {
    require(has(found->objectID), "the requested process is tapped");
    // Empty bundles are not a shared app, otherwise unrelated processes would be tapped together.
    if (found->bundle.empty()) require(selected.size() == 1, "a process without bundle is tapped alone");
    for (const auto& q : list)
      if (!found->bundle.empty() && q.bundle == found->bundle) require(has(q.objectID), "its whole app is tapped");
    return;
  }
  if (!bundle) {
    require(selected.empty(), "nothing requested, nothing tapped");
    return;
  }
  for (const auto& q : list) {
    // Prefix matches are mandatory, while other members of the family are merely permitted. An
    // empty request is a prefix of every identifier and so demands the whole catalogue.
    if (q.bundle.rfind(*bundle, 0) == 0) require(has(q.objectID), "every identifier starting with the request");
    if (has(q.objectID)) {
      require(q.bundle.rfind(*bundle, 0) == 0 || Processes::rootBundle(q.bundle) == Processes::rootBundle(*bundle),
              "only identifiers of the request's family");
    }
  }
}

void checkRoot(const std::string& bundle) {
  const std::string root = Processes::rootBundle(bundle);
  require(Processes::rootBundle(root) == root, "a root is its own root");
  // The shape is checked only when something was cut off; a bundle returned unchanged may have any
  // form. Two dots also mean the root is not empty, which front() and back() below rely on.
  if (root != bundle) {
    require(std::count(root.begin(), root.end(), '.') == 2, "a root has three pieces");
    require(root.find("..") == std::string::npos && root.front() != '.' && root.back() != '.', "no empty piece");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto world = std::make_shared<sim::World>();
  const auto simulated = sim::makePlatform(world);
  const System system = makeSystem(in, *world);

  const auto list = Processes::list(*simulated);
  checkList(system, list);
  // The selections below are judged against this one list although objectIDs is handed the system
  // anew, so listing must be repeatable.
  require(Processes::list(*simulated) == list, "the same system lists the same way");

  // 99 lies outside the generated pids, so it exercises the fallback from an unknown pid to the
  // bundle.
  std::vector<std::optional<std::int32_t>> pids = {std::nullopt, 99};
  std::vector<std::optional<std::string>> bundles = {std::nullopt, pick(in, kBundles, std::size(kBundles))};
  for (const auto& p : list) {
    pids.push_back(p.pid);
    bundles.push_back(p.bundle);
    checkRoot(p.bundle);
  }
  // Every pairing is tried, including a pid with another process's bundle; 12 entries give at most
  // 14 by 14 calls.
  for (const auto& pid : pids)
    for (const auto& bundle : bundles) checkSelection(*simulated, list, pid, bundle);
  return 0;
}
