#include "capture/echo_stage.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

using platform::EchoCanceller;

constexpr double kRate = EchoCanceller::kRate;
constexpr std::int64_t kSampleNs = 1'000'000'000 / EchoCanceller::kRate;  // 62500, exact
constexpr std::size_t kFrame = EchoCanceller::kFrame;
constexpr std::int64_t kGapLimitNs = 1'000'000'000;  // a longer gap starts a new timeline
// A far-end frame under -70 dBFS: an echo of it would be lost in any
// microphone's own noise.
constexpr float kQuietFarEnergy = 1e-7f * EchoCanceller::kFrame;
// Microphone frames under -50 dBFS, 300 ms of them in a row: a pause
// between the user's sentences.
constexpr float kQuietNearEnergy = 1e-5f * EchoCanceller::kFrame;
constexpr int kPauseFrames = 30;

const AudioFormat kWork{kRate, 1, SampleType::float32, false};
// Room beyond the rate ratio's share in each resampled piece: the
// resampler's output comes in uneven blocks, and what does not fit comes a
// piece later, moving its capture time.
constexpr std::uint32_t kSlack = 64;

float energyOf(const float* frame) {
  float sum = 0;
  for (std::size_t i = 0; i < kFrame; ++i) sum += frame[i] * frame[i];
  return sum;
}

}  // namespace

EchoStage::EchoStage(std::unique_ptr<EchoCanceller> canceller, std::unique_ptr<EchoPath> path,
                     CancellerMaker settled)
    : ledger_(kLedgerFrames),
      canceller_(std::move(canceller)),
      path_(std::move(path)),
      cancelling_(path_ == nullptr),
      micPath_(kWork, kSlack),
      refPath_(kWork, kSlack),
      micTimeline_(kRate),
      refTimeline_(kRate),
      settled_(path_ ? std::move(settled) : CancellerMaker{}) {
  taken_.reserve(ReferenceStore::kSamples);
  writing_ = cancelling_.load();
  if (settled_) {
    farKept_.resize(static_cast<std::size_t>(kKeptFar) * kFrame);
    nearKept_.resize(static_cast<std::size_t>(kKeptFrames) * kFrame);
    farBefore_.resize(static_cast<std::size_t>(kKeptFrames));
  }
}

bool EchoStage::takeReference() {
  const auto taken = store_.take(taken_);
  if (!taken) return false;
  const auto format = AudioFormat::make(SampleType::float32, taken->rate, 1, false);
  BufferRef in = format ? PCMBuffer::make(*format, static_cast<std::uint32_t>(taken_.size())) : nullptr;
  if (!in) return false;
  std::copy(taken_.begin(), taken_.end(), in->floatChannelData()[0]);
  in->setFrameLength(static_cast<std::uint32_t>(taken_.size()));
  BufferRef out = refPath_.convert(*in, taken->end);
  if (!out) return false;
  appendReference(*out);
  return true;
}

void EchoStage::appendReference(const PCMBuffer& buffer) {
  const float* samples = buffer.floatChannelData()[0];
  const std::size_t count = buffer.frameLength();
  const std::int64_t start = refTimeline_.place(buffer.captureTime(), static_cast<std::int64_t>(count));
  const std::int64_t current = farStart_ + static_cast<std::int64_t>(far_.size()) * kSampleNs;
  const std::int64_t gap = start - current;
  if (far_.empty() || gap < -Timeline::kJumpNs || gap > kGapLimitNs) {
    far_.assign(samples, samples + count);  // a new timeline
    farStart_ = start;
    return;
  }
  if (gap > 0) far_.insert(far_.end(), static_cast<std::size_t>(gap / kSampleNs), 0.0f);
  // A timeline that moved back a little takes what is held with it.
  if (gap < 0) farStart_ += gap;
  far_.insert(far_.end(), samples, samples + count);
}

// The end of the microphone's converted piece on its timeline.
std::int64_t EchoStage::placeNear(const PCMBuffer& piece) {
  const auto frames = static_cast<std::int64_t>(piece.frameLength());
  return micTimeline_.place(piece.captureTime(), frames) + frames * kSampleNs;
}

// The reference must be fed before the microphone frames whose echo it
// explains: the lead covers how far its newest capture time trails the
// microphone's now. Raised at once; lowered only after a window in which the
// reference kept well closer, so that ordinary jitter never moves it.
void EchoStage::followLead() {
  if (far_.empty()) return;
  const std::int64_t farEnd = farStart_ + static_cast<std::int64_t>(far_.size()) * kSampleNs;
  const std::int64_t trailing = nearEnd_ - farEnd;
  if (trailing > kMaxLeadNs) return;  // stale: the reference has stopped
  const std::int64_t wanted =
      std::min((std::max<std::int64_t>(trailing, 0) + kFrameNs - 1) / kFrameNs * kFrameNs, kMaxLeadNs);
  if (wanted > lead_ || !measuring_) {
    lead_ = std::max(lead_, wanted);
    windowStart_ = nearEnd_;
    windowMax_ = wanted;
    measuring_ = true;
    return;
  }
  windowMax_ = std::max(windowMax_, wanted);
  if (nearEnd_ - windowStart_ < kLowerAfterNs) return;
  if (lead_ - windowMax_ >= kLowerMarginNs) lead_ = windowMax_;
  windowStart_ = nearEnd_;
  windowMax_ = 0;
}

// Feeds far-end frames up to capture time `until`, silence where no
// reference was captured.
void EchoStage::feedFar(std::int64_t until) {
  if (!started_ || until - fedEnd_ > kGapLimitNs) {
    fedEnd_ = until - kFrameNs;
    started_ = true;
  }
  float frame[kFrame];
  while (fedEnd_ + kFrameNs <= until) {
    std::size_t covered = 0;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const std::int64_t at = (fedEnd_ + static_cast<std::int64_t>(i) * kSampleNs - farStart_) / kSampleNs;
      const bool inside = !far_.empty() && fedEnd_ + static_cast<std::int64_t>(i) * kSampleNs >= farStart_ &&
                          at < static_cast<std::int64_t>(far_.size());
      frame[i] = inside ? far_[static_cast<std::size_t>(at)] : 0.0f;
      covered += inside ? 1 : 0;
    }
    quietFar_ = energyOf(frame) < kQuietFarEnergy ? std::min(quietFar_ + 1, kRestAfterFrames + 1) : 0;
    if (!resting()) canceller_->far(frame);
    if (path_) path_->far(frame, fedEnd_);
    if (settled_) {
      std::lock_guard lock(keptLock_);
      std::copy(frame, frame + kFrame, farKept_.begin() + static_cast<std::ptrdiff_t>(farCount_ % kKeptFar) * kFrame);
      ++farCount_;
    }
    ++(covered ? referenceFrames_ : silentFrames_);
    fedEnd_ += kFrameNs;
  }
}

// Once per buffer, not per frame: what stays is moved to the front.
void EchoStage::dropFedReference() {
  const std::int64_t used = std::clamp<std::int64_t>((fedEnd_ - farStart_) / kSampleNs, 0,
                                                     static_cast<std::int64_t>(far_.size()));
  far_.erase(far_.begin(), far_.begin() + used);
  farStart_ += used * kSampleNs;
}

BufferRef EchoStage::process(const PCMBuffer& mic) {
  const bool fresh = takeReference();
  // A buffer without a capture time continues the previous output.
  BufferRef in = micPath_.convert(mic);
  if (!in) return nullptr;
  const float* samples = in->floatChannelData()[0];
  near_.insert(near_.end(), samples, samples + in->frameLength());
  nearEnd_ = placeNear(*in);
  // Only reference that just arrived says how far it trails: what is left
  // of a reference that stopped would raise the lead without end.
  if (fresh) followLead();

  return cancel(near_.size() / kFrame * kFrame);
}

// The first `count` samples of near_, padded to whole frames, through the
// canceller; out they go as one buffer of `count` samples.
BufferRef EchoStage::cancel(std::size_t count) {
  const std::size_t frames = (count + kFrame - 1) / kFrame;
  if (frames == 0) return nullptr;
  BufferRef out = PCMBuffer::make(AudioFormat{kRate, 1, SampleType::float32, false},
                                  static_cast<std::uint32_t>(frames * kFrame));
  if (!out) return nullptr;
  near_.resize(std::max(near_.size(), frames * kFrame), 0.0f);
  const std::int64_t first = nearEnd_ - static_cast<std::int64_t>(near_.size()) * kSampleNs;
  float* to = out->floatChannelData()[0];
  for (std::size_t f = 0; f < frames; ++f) {
    const std::int64_t at = first + static_cast<std::int64_t>(f) * kFrameNs;
    feedFar(at + kFrameNs - lead_);
    float* frame = near_.data() + f * kFrame;
    // Each far frame goes in `lead` after the microphone frame of its own
    // capture time, so an echo `lead` or more behind its reference is still
    // ahead of the canceller: its filter and its delay estimator take it
    // from there. Telling it more than is known only costs cancellation.
    const float in = energyOf(frame);
    quietNear_ = in < kQuietNearEnergy ? std::min(quietNear_ + 1, kPauseFrames) : 0;
    std::copy(frame, frame + kFrame, to + f * kFrame);  // as it came, unless cancelled
    if (path_) path_->near(frame, at);
    if (settled_) keep(frame, framesOut_);
    bool take = false;  // whether the cancelled frame is written
    bool found = false;  // and whether an echo path is found
    if (resting()) {
      record(in, in, false);
    } else {
      canceller_->near(frame, 0);
      const bool cancelled = !path_ || path_->present();
      found = cancelled;
      cancelling_.store(cancelled, std::memory_order_relaxed);
      record(in, energyOf(frame), cancelled);
      // Once the app has been quiet for longer than any echo lasts, nothing
      // of it is left in the microphone to take, and the user's turn passes
      // as it came, as without a canceller: the canceller's own filtering
      // of it (the low end, a few ms of delay) only changes what the
      // recogniser hears. The change waits for a pause between the user's
      // sentences, never between two words of one.
      const bool over = path_ && quietFar_ > kRestAfterFrames;
      take = cancelled && !(over && (!writing_ || quietNear_ >= kPauseFrames));
    }
    write(to + f * kFrame, frame, take, found && wasFound_);
    wasFound_ = found;
  }
  dropFedReference();
  near_.erase(near_.begin(), near_.begin() + static_cast<std::ptrdiff_t>(frames * kFrame));
  out->setFrameLength(static_cast<std::uint32_t>(count));
  out->setCaptureTime(first);
  return out;
}

// With no echo path found the canceller's output goes nowhere, and while
// the app has been quiet for longer than any echo it can take lasts, it
// has nothing to learn either: it rests. Its buffers then hold only that
// quiet, so it takes up again as if it had been fed it all along.
bool EchoStage::resting() const {
  return path_ && !path_->present() && quietFar_ > kRestAfterFrames;
}

// `out` holds the frame as it came; `cancelled` the canceller's, which runs
// a few ms behind it. With `fade`, a change between the two is faded across
// the frame, so that the app's words starting while the user talks never
// click. Where the path is found or lost the output changes at once, as it
// always has.
void EchoStage::write(float* out, const float* cancelled, bool take, bool fade) {
  if (take == writing_ || !fade) {
    if (take) std::copy(cancelled, cancelled + kFrame, out);
    writing_ = take;
    return;
  }
  for (std::size_t i = 0; i < kFrame; ++i) {
    const float w = (static_cast<float>(i) + 0.5f) / static_cast<float>(kFrame);
    const float from = writing_ ? cancelled[i] : out[i], to = take ? cancelled[i] : out[i];
    out[i] = from + (to - from) * w;
  }
  writing_ = take;
}

void EchoStage::keep(const float* near, std::int64_t frame) {
  std::lock_guard lock(keptLock_);
  const auto slot = static_cast<std::size_t>(frame % kKeptFrames);
  std::copy(near, near + kFrame, nearKept_.begin() + static_cast<std::ptrdiff_t>(slot * kFrame));
  farBefore_[slot] = farCount_;
  nearCount_ = frame + 1;
}

// Both passes feed the far frames in the order and at the places the
// canceller beside the microphone got them, starting with the one fed just
// before the pass's first microphone frame.
std::optional<double> EchoStage::settledRemovedDb(std::int64_t first, std::int64_t last) const {
  std::vector<float> near, far;
  std::vector<std::int64_t> farBefore;
  std::int64_t start = 0, farFrom = 0;
  {
    std::lock_guard lock(keptLock_);
    const std::int64_t oldest = std::max<std::int64_t>(0, nearCount_ - kKeptFrames);
    if (last <= first || first < oldest || last > nearCount_) return std::nullopt;
    start = std::max(oldest, first - kSettleBeforeFrames - kReachFrames);
    farFrom = std::max({farBefore_[static_cast<std::size_t>(start % kKeptFrames)] - 1, farCount_ - kKeptFar,
                        std::int64_t{0}});
    const std::int64_t farTo = farBefore_[static_cast<std::size_t>((last - 1) % kKeptFrames)];
    for (std::int64_t f = start; f < last; ++f) {
      const auto slot = static_cast<std::size_t>(f % kKeptFrames);
      near.insert(near.end(), nearKept_.begin() + static_cast<std::ptrdiff_t>(slot * kFrame),
                  nearKept_.begin() + static_cast<std::ptrdiff_t>((slot + 1) * kFrame));
      farBefore.push_back(farBefore_[slot]);
    }
    for (std::int64_t n = farFrom; n < farTo; ++n) {
      const auto at = farKept_.begin() + static_cast<std::ptrdiff_t>(n % kKeptFar) * kFrame;
      far.insert(far.end(), at, at + kFrame);
    }
  }
  std::unique_ptr<EchoCanceller> canceller = settled_();
  if (!canceller) return std::nullopt;
  const std::int64_t farEnd = farFrom + static_cast<std::int64_t>(far.size() / kFrame);
  std::vector<float> frame(kFrame);
  const std::vector<float> silence(kFrame, 0.0f);
  double in = 0, out = 0;
  // A pass over [from, last), measured from `measureFrom` on (never, past
  // the end). Each begins the canceller's reach earlier than `from`, where
  // that is kept: the echo in its first frames is of far frames fed then.
  auto pass = [&](std::int64_t from, std::int64_t measureFrom) {
    from = std::max(start, from - kReachFrames);
    std::int64_t n = std::max(farFrom, farBefore[static_cast<std::size_t>(from - start)] - 1);
    for (std::int64_t f = from; f < last; ++f) {
      for (; n < std::min(farBefore[static_cast<std::size_t>(f - start)], farEnd); ++n) {
        canceller->far(far.data() + static_cast<std::size_t>(n - farFrom) * kFrame);
      }
      const float* heard = near.data() + static_cast<std::size_t>(f - start) * kFrame;
      std::copy(heard, heard + kFrame, frame.begin());
      canceller->near(frame.data(), 0);
      if (f >= measureFrom) {
        in += energyOf(heard);
        out += energyOf(frame.data());
      }
    }
  };
  auto gap = [&] {
    for (std::int64_t i = 0; i < kSettleGapFrames; ++i) {
      std::fill(frame.begin(), frame.end(), 0.0f);
      canceller->far(silence.data());
      canceller->near(frame.data(), 0);
    }
  };
  // The seconds before the line lead in, and the line settles it on the
  // path as it is there (where the path moved just before the line, what
  // came before is off it); then the line once more, measured.
  pass(start + kReachFrames, last);
  gap();
  pass(first, first);
  if (!(in > 0)) return std::nullopt;
  return 10 * std::log10(std::max(out, in * 1e-12) / in);
}

void EchoStage::record(float in, float out, bool path) {
  std::lock_guard lock(ledgerLock_);
  const std::int64_t frame = framesOut_++;
  ledger_[static_cast<std::size_t>(frame) % kLedgerFrames] = Energy{frame, in, out, path, quietFar_ <= kRestAfterFrames};
}

std::optional<double> EchoStage::removedDb(std::int64_t from, std::int64_t to) const {
  return removedDb(from, to, nullptr, nullptr);
}

std::optional<double> EchoStage::removedDb(std::int64_t from, std::int64_t to, bool* path, bool* far) const {
  constexpr auto frameSamples = static_cast<std::int64_t>(kFrame);
  if (to <= from) return std::nullopt;
  const std::int64_t first = std::max<std::int64_t>(from, 0) / frameSamples;
  const std::int64_t last = (to + frameSamples - 1) / frameSamples;  // exclusive
  if (last <= first) return std::nullopt;
  double in = 0, out = 0;
  std::lock_guard lock(ledgerLock_);
  for (std::int64_t f = first; f < last; ++f) {
    const Energy& e = ledger_[static_cast<std::size_t>(f) % kLedgerFrames];
    if (e.frame != f) return std::nullopt;
    in += e.in;
    out += e.out;
    if (path && e.path) *path = true;
    if (far && e.far) *far = true;
  }
  if (!(in > 0)) return std::nullopt;
  return 10 * std::log10(std::max(out, in * 1e-12) / in);
}

// A line heard before the path was found (the first second of an echo)
// counts once it is: the canceller beside the microphone says what it
// would have taken out.
bool EchoStage::echoOnly(std::int64_t from, std::int64_t to, bool settle) const {
  bool path = cancelling(), far = false;
  const auto removed = removedDb(from, to, &path, &far);
  if (!removed || !path) return false;
  if (*removed <= kEchoOnlyDb) return true;
  if (!settle || !settled_ || !far) return false;
  constexpr auto frameSamples = static_cast<std::int64_t>(kFrame);
  const auto settled = settledRemovedDb(std::max<std::int64_t>(from, 0) / frameSamples,
                                        (to + frameSamples - 1) / frameSamples);
  return settled && *settled <= kEchoOnlyDb;
}

bool EchoStage::echoOnly(const platform::MediaTimeRange& span, bool settle) const {
  if (!span.start.isNumeric() || !span.duration.isNumeric()) return false;
  // Widened to whole samples, so a span is never judged on less than it holds.
  const double start = span.start.seconds();
  const double end = start + span.duration.seconds();
  return echoOnly(static_cast<std::int64_t>(std::floor(start * kRate)),
                  static_cast<std::int64_t>(std::ceil(end * kRate)), settle);
}

BufferRef EchoStage::flush() {
  takeReference();
  while (BufferRef tail = micPath_.flush()) {
    const float* d = tail->floatChannelData()[0];
    near_.insert(near_.end(), d, d + tail->frameLength());
    nearEnd_ = placeNear(*tail);
  }
  // The padding of the last frame is silence after the end.
  const std::size_t count = near_.size();
  nearEnd_ += static_cast<std::int64_t>((kFrame - count % kFrame) % kFrame) * kSampleNs;
  return cancel(count);
}

}  // namespace ostrel
