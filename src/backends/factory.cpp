// The one place that chooses backends.
#include <utility>

#include "platform/echo_canceller.hpp"
#include "platform/fourier.hpp"
#include "platform/platform.hpp"
#include "backends/fftw/fftw_fourier.hpp"
#include "sim/sim_platform.hpp"
#include "backends/soxr/soxr_converter.hpp"
#include "backends/speexdsp/speexdsp_canceller.hpp"
#include "backends/webrtc/webrtc_canceller.hpp"

#if OSTREL_WITH_PULSE
#include "backends/pulse/pulse_platform.hpp"
#endif
#if OSTREL_WITH_SPHINX
#include "backends/flite/flite_pronouncer.hpp"
#include "backends/sphinx/downloader.hpp"
#include "backends/sphinx/model_catalogue.hpp"
#include "backends/sphinx/model_store.hpp"
#include "backends/sphinx/sphinx_platform.hpp"
#include "backends/two_pass/two_pass_speech.hpp"
#include "backends/whisper/whisper_finals.hpp"
#endif

namespace ostrel::platform {

std::shared_ptr<Platform> makeDefault() {
  // An empty simulation stands in for any role this build has no backend for:
  // no processes, no input device, no supported locale.
  auto platform = sim::makePlatform(std::make_shared<sim::World>());
  platform->clock = steadyClock();
#if OSTREL_WITH_PULSE
  pulse::fill(*platform);
#endif
#if OSTREL_WITH_SPHINX
  sphinx::fill(*platform, flite::makePronouncer());
  // PocketSphinx writes the live lines and ends the utterances; a Whisper
  // model, where one is installed for the locale, writes their finals.
  // Whisper models are offered in the same catalogues as PocketSphinx's and
  // downloaded the same way.
  auto finals = backends::whisper::FinalsConfig::defaults();
  finals.catalogues = {sphinx::systemCataloguePath(), sphinx::userCataloguePath()};
  finals.fetch = [limits = sphinx::ModelStoreConfig::defaults().limits](
                     const std::string& url, const std::filesystem::path& file, std::uint64_t size,
                     const std::string& sha256, const std::function<void(std::uint64_t)>& onBytes,
                     const std::atomic<bool>* cancelled) {
    return sphinx::download(url, file, size, sha256, limits, onBytes, cancelled);
  };
  platform->speech = twopass::make(platform->speech, backends::whisper::makeFinals(platform->clock, finals),
                                   platform->clock);
#endif
  return platform;
}

std::unique_ptr<Converter> makeConverter(const AudioFormat& from, const AudioFormat& to) {
  return soxr::SoxrConverter::make(from, to);
}

std::unique_ptr<Fourier> makeFourier(std::size_t length) { return fftw::makeFourier(length); }

std::unique_ptr<EchoCanceller> makeEchoCanceller(const EchoCanceller::Settings& settings) {
  std::unique_ptr<EchoCanceller> last;
  if (settings.webrtcEcho || settings.highPass || settings.noiseSuppression >= 0 || settings.gainControl >= 0) {
    last = webrtc::makeCanceller(settings);
    if (!last) return nullptr;
  }
  if (settings.linearTailMs <= 0) return last;
  if (!last) return speexdsp::makeLinearFilter(settings);
  return cascade(speexdsp::makeLinearFilter(settings), std::move(last));
}

}  // namespace ostrel::platform
