/*
 * Answers which model serves a locale by comparing what is on disk with what the catalogues offer.
 * The public queries all go through choose(), which gathers the names, lets pickModel() select one
 * and then looks up its files and its download. installationRequest() turns the choices that lack
 * files into a ModelInstaller, whose target is the user root that roots() searches first, so a
 * finished download is found by the next query.
 */
#include "backends/sphinx/model_store.hpp"

#include <cstdlib>

#include "backends/sphinx/locale_map.hpp"
#include "backends/sphinx/model_installer.hpp"

namespace ostrel::platform::sphinx {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kUnsupportedLocale = 5001;

fs::path userDataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;  // the XDG rules ignore relative paths
  const char* home = std::getenv("HOME");
  // Unlike userCataloguePath(), this yields a path even without a home: with HOME unset it is
  // /.local/share.
  return fs::path(home && home[0] ? home : "/") / ".local" / "share";
}

}  // namespace

ModelStoreConfig ModelStoreConfig::defaults() {
  ModelStoreConfig c;
  c.systemRoots = {"/usr/share/pocketsphinx/model"};
  c.userRoot = userDataHome() / "ostrel-ear" / "models";
  c.catalogue = systemCataloguePath();
  c.userCatalogue = userCataloguePath();
  return c;
}

ModelStore::ModelStore(ModelStoreConfig config) : config_(std::move(config)) {}

std::vector<fs::path> ModelStore::roots() const {
  // The user's own models first: a newer download may stand in for an older
  // system package of the same name.
  std::vector<fs::path> out{config_.userRoot};
  out.insert(out.end(), config_.systemRoots.begin(), config_.systemRoots.end());
  return out;
}

std::vector<CatalogueEntry> ModelStore::catalogue() const {
  auto entries = loadCatalogue(config_.catalogue);
  // Appending the user's entries last is what lets them win in choose(); sorting or reversing this
  // list would change which download is used.
  for (auto& e : loadCatalogue(config_.userCatalogue)) entries.push_back(std::move(e));
  return entries;
}

std::optional<ModelStore::Choice> ModelStore::choose(
    const std::string& locale, const std::vector<CatalogueEntry>& catalogue) const {
  std::vector<std::string> installed, downloadable;
  for (const auto& root : roots()) {
    // A model present in two roots is listed twice here; the loop over the roots below settles
    // which copy is used.
    for (auto& name : modelsIn(root)) installed.push_back(std::move(name));
  }
  for (const auto& e : catalogue) downloadable.push_back(e.name);
  auto name = pickModel(locale, installed, downloadable);
  if (!name) return std::nullopt;
  Choice choice{*name, std::nullopt, std::nullopt};
  for (const auto& root : roots()) {
    // Stops at the first root with a complete copy. If none has one, `installed` stays empty and
    // the choice can still carry a download.
    if ((choice.installed = locateModel(root / *name, *name))) break;
  }
  // The last entry of the model wins: the user's over the system's.
  for (const auto& e : catalogue) {
    if (e.name == *name) choice.downloadable = e;
  }
  return choice;
}

std::optional<ModelFiles> ModelStore::installedModel(const std::string& locale) const {
  auto choice = choose(locale, catalogue());
  // Empty both for an unknown locale and for a model that can only be downloaded.
  return choice ? choice->installed : std::nullopt;
}

AssetStatus ModelStore::status(const Modules& modules) {
  // Read once per query, so all modules are judged against the same entries.
  const auto entries = catalogue();
  bool allInstalled = true;
  for (const auto& m : modules) {
    auto choice = choose(m->locale(), entries);
    // One unknown locale decides the answer for the whole set, whereas an empty set counts as
    // installed.
    if (!choice) return AssetStatus::unsupported;
    allInstalled = allInstalled && choice->installed.has_value();
  }
  return allInstalled ? AssetStatus::installed : AssetStatus::supported;
}

std::variant<std::shared_ptr<AssetInstallationRequest>, Error> ModelStore::installationRequest(
    const Modules& modules) {
  const auto entries = catalogue();
  std::vector<CatalogueEntry> missing;
  for (const auto& m : modules) {
    auto choice = choose(m->locale(), entries);
    if (!choice) {
      return Error{kDomain, kUnsupportedLocale,
                   "No speech model is known for the locale \"" + m->locale() + "\""};
    }
    if (choice->installed || !choice->downloadable) continue;
    bool listed = false;
    // Two modules may resolve to the same model, for instance "fr-fr". Listing it twice would also
    // count its size twice in the installer's progress total.
    for (const auto& e : missing) listed = listed || e.name == choice->name;
    if (!listed) missing.push_back(*choice->downloadable);
  }
  // A null request, as opposed to an Error, means that there is nothing to download.
  if (missing.empty()) return std::shared_ptr<AssetInstallationRequest>();
  return std::make_shared<ModelInstaller>(std::move(missing), config_.userRoot, config_.limits);
}

}  // namespace ostrel::platform::sphinx
