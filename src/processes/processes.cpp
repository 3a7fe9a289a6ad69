#include "processes/processes.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>

#include "text/utf8.hpp"
#include "platform/platform.hpp"
#include "processes/canonical.hpp"

namespace ostrel {

namespace {

using platform::kNoErr;
using platform::ObjectID;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// `text` begins with `prefix` followed by a dot.
bool startsWithPiece(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && startsWith(text, prefix) && text[prefix.size()] == '.';
}

bool runningFlag(platform::Status status, std::uint32_t value) { return status == kNoErr && value != 0; }

// Sorts processes running input first, then those running output, then by
// name. Keeps ties in the system's order, so equal entries never swap from
// one poll to the next (which the watcher would report as a change).
void sortCatalogue(std::vector<AudioProcess>& processes) {
  struct Keyed {
    AudioProcess process;
    std::string key;  // the NFC name: its bytes order as its code points do
  };
  std::vector<Keyed> keyed;
  keyed.reserve(processes.size());
  for (auto& p : processes) {
    std::string key = canonical(p.name);
    keyed.push_back({std::move(p), std::move(key)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.process.mic != b.process.mic) return a.process.mic;
    if (a.process.output != b.process.output) return a.process.output;
    // std::string compares as unsigned bytes, and UTF-8 byte order is code
    // point order.
    return a.key < b.key;
  });
  processes.clear();
  for (auto& k : keyed) processes.push_back(std::move(k.process));
}

}  // namespace

// The first name that exists: the application's own, its parent
// application's, the short command name, the bundle identifier.
std::string Processes::displayName(platform::RunningApplications& apps, std::int32_t pid,
                                   const std::string& bundle) {
  if (auto name = apps.localizedName(pid)) return utf8::repaired(*name);
  if (auto parent = parentName(apps, bundle)) return utf8::repaired(*parent);
  if (auto command = apps.shortCommandName(pid)) {
    // A command name is a C string: it ends at its first NUL.
    return utf8::repaired(std::string_view(*command).substr(0, command->find('\0')));
  }
  return bundle;
}

std::vector<AudioProcess> Processes::list(platform::Platform& platform) {
  auto& audio = *platform.audio;
  auto& apps = *platform.apps;

  std::uint32_t byteSize = 0;
  if (audio.processObjectListSize(byteSize) != kNoErr) return {};
  std::vector<ObjectID> ids;
  try {
    ids.assign(byteSize / sizeof(ObjectID), 0);
  } catch (const std::bad_alloc&) {
    // An absurd size from the system must not end a poll with an exception.
    return {};
  }
  // The buffer's own size, so a size that is not a multiple of four never
  // lets the system write past it. The system may write fewer IDs: the zeros
  // left over fail their pid query below and drop out.
  auto capacity = static_cast<std::uint32_t>(ids.size() * sizeof(ObjectID));
  if (audio.processObjectList(capacity, ids.data()) != kNoErr) return {};

  std::vector<AudioProcess> processes;
  processes.reserve(ids.size());
  for (ObjectID id : ids) {
    AudioProcess p;
    p.objectID = id;
    if (audio.processPID(id, p.pid) != kNoErr) continue;

    std::optional<std::string> bundle;
    if (audio.processBundleID(id, bundle) == kNoErr && bundle) p.bundle = utf8::repaired(*bundle);

    std::uint32_t running = 0;
    platform::Status status = audio.processIsRunningInput(id, running);
    p.mic = runningFlag(status, running);
    running = 0;
    status = audio.processIsRunningOutput(id, running);
    p.output = runningFlag(status, running);

    p.name = displayName(apps, p.pid, p.bundle);
    processes.push_back(std::move(p));
  }
  sortCatalogue(processes);
  return processes;
}

std::string Processes::rootBundle(const std::string& bundle) {
  std::vector<std::string_view> pieces;
  std::string_view rest = bundle;
  while (!rest.empty() && pieces.size() < 4) {
    const auto dot = rest.find('.');
    const auto piece = rest.substr(0, dot);
    if (!piece.empty()) pieces.push_back(piece);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  if (pieces.size() < 4) return bundle;
  std::string root(pieces[0]);
  for (std::size_t i = 1; i < 3; ++i) root.append(".").append(pieces[i]);
  return root;
}

std::optional<std::string> Processes::parentName(platform::RunningApplications& apps,
                                                const std::string& bundle) {
  const std::string root = rootBundle(bundle);
  // Nothing to climb to: the identifier is its own root (this also keeps the
  // empty identifier from being looked up).
  if (root == bundle) return std::nullopt;
  return apps.firstLocalizedName(root);
}

std::vector<std::uint32_t> Processes::objectIDs(platform::Platform& platform,
                                                std::optional<std::int32_t> matching,
                                                std::optional<std::string> bundle) {
  const auto catalogue = list(platform);
  std::vector<std::uint32_t> selected;

  const AudioProcess* found = nullptr;
  if (matching) {
    const auto it = std::find_if(catalogue.begin(), catalogue.end(),
                                 [&](const AudioProcess& p) { return p.pid == *matching; });
    if (it != catalogue.end()) found = &*it;
  }

  if (found) {
    // The family of one known process: its application, the application's
    // auxiliary executables, and everything sharing its root.
    if (found->bundle.empty()) return {found->objectID};
    const std::string& own = found->bundle;
    const std::string ownRoot = rootBundle(own);
    for (const auto& q : catalogue) {
      const std::string& b = q.bundle;
      if (b == own || startsWithPiece(b, own) || startsWithPiece(own, b) || rootBundle(b) == ownRoot)
        selected.push_back(q.objectID);
    }
    return selected;
  }

  if (!bundle) return selected;
  // A requested identifier widens with a plain prefix: it also takes in any
  // identifier that merely starts with the same characters.
  const std::string requestedRoot = rootBundle(*bundle);
  for (const auto& q : catalogue) {
    const std::string& b = q.bundle;
    if (b == *bundle || startsWith(b, *bundle) || rootBundle(b) == requestedRoot)
      selected.push_back(q.objectID);
  }
  return selected;
}

}  // namespace ostrel
