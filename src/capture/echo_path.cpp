#include "capture/echo_path.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

constexpr std::int64_t kSampleNs = 1'000'000'000 / EchoPath::kRate;  // 125000, exact
constexpr std::int64_t kWindow = EchoPath::kRate;                     // 1 s
constexpr std::int64_t kMaxLag = EchoPath::kRate / 2;                 // 500 ms
constexpr std::int64_t kStep = EchoPath::kRate / 10;                  // decide every 100 ms
constexpr std::size_t kLength = 12288;     // at least kWindow + kMaxLag: no lag wraps around
constexpr std::size_t kRing = 32768;       // 4 s of either stream
constexpr std::size_t kSeconds = 11;       // now and the window a second before
constexpr std::int64_t kBlock = 80;        // 10 ms at 8 kHz
constexpr double kActiveEnergy = 3e-6;     // mean square of a block of the app's speech (-55 dB)
constexpr float kEmphasis = 0.95f;
constexpr double kQuietShare = 0.1;        // of the far end's energy under the loudest lag
constexpr int kHoldLag = EchoPath::kRate / 50;  // 20 ms

}  // namespace

std::unique_ptr<EchoPath> EchoPath::make() {
  auto fourier = platform::makeFourier(kLength);
  if (!fourier) return nullptr;
  return std::unique_ptr<EchoPath>(new EchoPath(std::move(fourier)));
}

EchoPath::EchoPath(std::unique_ptr<platform::Fourier> fourier)
    : fourier_(std::move(fourier)),
      a_(kLength),
      b_(kLength),
      out_(kLength),
      spectrumA_(kLength / 2 + 1),
      spectrumB_(kLength / 2 + 1),
      seconds_(kSeconds) {
  far_.ring.assign(kRing, 0.0f);
  near_.ring.assign(kRing, 0.0f);
  for (Second& s : seconds_) {
    s.cross.assign(kMaxLag + 1, 0.0f);
    s.farEnergy.assign(kMaxLag + 1, 0.0);
  }
}

// Down to 8 kHz by averaging pairs (its zero at 4 kHz is anti-alias enough
// for a correlation), then pre-emphasis, so the voice's strong low
// frequencies do not make any two voices look alike.
void EchoPath::Stream::write(const float* frame, std::int64_t captureTime) {
  const std::int64_t at = captureTime / kSampleNs;
  if (end < 0 || at < end - std::int64_t(kRing) || at > end + std::int64_t(kRing)) {
    std::fill(ring.begin(), ring.end(), 0.0f);  // a new timeline
    end = at;
  }
  for (std::int64_t n = end; n < at; ++n) ring[std::size_t(n) % kRing] = 0.0f;
  for (int i = 0; i < kInFrame / 2; ++i) {
    float v = 0.5f * (frame[2 * i] + frame[2 * i + 1]);
    if (!std::isfinite(v)) v = 0.0f;
    ring[std::size_t(at + i) % kRing] = v - kEmphasis * last;
    last = v;
  }
  end = std::max(end, at + kInFrame / 2);
}

float EchoPath::Stream::at(std::int64_t n) const {
  if (n >= end || n < end - std::int64_t(kRing) || n < 0) return 0.0f;
  return ring[std::size_t(n) % kRing];
}

void EchoPath::far(const float* frame, std::int64_t captureTime) { far_.write(frame, captureTime); }

void EchoPath::near(const float* frame, std::int64_t captureTime) {
  near_.write(frame, captureTime);
  if (far_.end < 0) return;
  // Both streams are complete up to here.
  const std::int64_t end = std::min(near_.end, far_.end);
  if (lastDecision_ < 0 || end - lastDecision_ > kWindow) lastDecision_ = end - kStep;
  while (lastDecision_ + kStep <= end) {
    lastDecision_ += kStep;
    decide(lastDecision_);
  }
}

double EchoPath::activeSeconds(std::int64_t from, std::int64_t to) const {
  int active = 0;
  for (std::int64_t block = from; block + kBlock <= to; block += kBlock) {
    double e = 0;
    for (std::int64_t n = block; n < block + kBlock; ++n) e += double(far_.at(n)) * far_.at(n);
    active += e / kBlock > kActiveEnergy ? 1 : 0;
  }
  return active * double(kBlock) / kRate;
}

// The second of microphone before `end` against the far end from 500 ms
// before it: into.cross[m] = sum over t of near[t] * far[t - (kMaxLag - m)].
void EchoPath::correlate(std::int64_t end, Second& into) {
  const std::int64_t nearStart = end - kWindow, farStart = nearStart - kMaxLag;
  std::fill(a_.begin(), a_.end(), 0.0f);
  std::fill(b_.begin(), b_.end(), 0.0f);
  double nearEnergy = 0;
  for (std::int64_t t = 0; t < kWindow; ++t) {
    a_[std::size_t(t)] = near_.at(nearStart + t);
    nearEnergy += double(a_[std::size_t(t)]) * a_[std::size_t(t)];
  }
  for (std::int64_t k = 0; k < kWindow + kMaxLag; ++k) b_[std::size_t(k)] = far_.at(farStart + k);
  fourier_->forward(a_.data(), spectrumA_.data());
  fourier_->forward(b_.data(), spectrumB_.data());
  for (std::size_t i = 0; i < spectrumA_.size(); ++i) spectrumB_[i] *= std::conj(spectrumA_[i]);
  fourier_->inverse(spectrumB_.data(), out_.data());
  // The far end's energy under the window at each lag, by a running sum.
  double energy = 0;
  for (std::int64_t k = 0; k < kWindow; ++k) energy += double(b_[std::size_t(k)]) * b_[std::size_t(k)];
  for (std::int64_t m = 0; m <= kMaxLag; ++m) {
    into.cross[std::size_t(m)] = out_[std::size_t(m)] / float(kLength);
    into.farEnergy[std::size_t(m)] = std::max(energy, 0.0);
    const float leaving = b_[std::size_t(m)], coming = b_[std::size_t(m + kWindow)];
    energy += double(coming) * coming - double(leaving) * leaving;
  }
  into.nearEnergy = nearEnergy;
  into.activeS = activeSeconds(nearStart, end);
  into.end = end;
}

// The peak of the normalised correlation over `a`'s second, or over it and
// the second `b` before it.
//
// Lags under which the far end is nearly silent are left out: there the
// transform's rounding, divided by almost nothing, would look like a
// perfect match.
double EchoPath::peak(const Second& a, const Second* b, int* lag, double* prominence) const {
  const double nearEnergy = a.nearEnergy + (b ? b->nearEnergy : 0.0);
  double loudest = 0;
  for (std::size_t m = 0; m <= std::size_t(kMaxLag); ++m)
    loudest = std::max(loudest, a.farEnergy[m] + (b ? b->farEnergy[m] : 0.0));
  double best = 0, squares = 0;
  int counted = 0;
  for (std::size_t m = 0; m <= std::size_t(kMaxLag); ++m) {
    const double cross = double(a.cross[m]) + (b ? double(b->cross[m]) : 0.0);
    const double farEnergy = a.farEnergy[m] + (b ? b->farEnergy[m] : 0.0);
    if (farEnergy < kQuietShare * loudest) continue;
    const double norm = std::sqrt(nearEnergy * farEnergy);
    if (!(norm > 1e-9)) continue;
    const double c = std::abs(cross) / norm;
    squares += c * c;
    ++counted;
    if (c > best) {
      best = c;
      if (lag) *lag = int(kMaxLag) - int(m);
    }
  }
  if (prominence) *prominence = counted > 0 && squares > 0 ? best / std::sqrt(squares / counted) : 0.0;
  return best;
}

void EchoPath::decide(std::int64_t end) {
  Second& now = seconds_[next_];
  next_ = (next_ + 1) % kSeconds;
  correlate(end, now);
  const Second* before = nullptr;
  for (const Second& s : seconds_) {
    if (s.end == end - kWindow) before = &s;
  }
  const double newS = activeSeconds(end - kStep, end);
  heardS_ += newS;
  int lag = 0, lag1 = 0;
  peak1_ = peak(now, nullptr, &lag1, &prominence1_);
  peak2_ = peak(now, before, &lag, &prominence_);
  lagMs_ = lag * 1000.0 / kRate;
  const double active2 = now.activeS + (before ? before->activeS : 0.0);
  active2_ = active2;
  if (!present_) {
    const double needed = heardS_ < kSettledS ? kFoundEarly : kFound;
    if (active2 >= kMinActiveS && peak2_ >= needed && prominence_ >= kProminence) {
      present_ = true;
      missedS_ = 0;
      pathLag_ = lag;
    }
    return;
  }
  if (now.activeS >= kMinActiveS && peak1_ >= kFound && prominence1_ >= kProminence) {
    missedS_ = 0;
    pathLag_ = lag1;
    return;
  }
  // Far above chance where the echo was, without standing out: the echo
  // smeared over many lags (a reverberant room), not its absence.
  if (now.activeS >= kMinActiveS && peak1_ >= kHold && std::abs(lag1 - pathLag_) <= kHoldLag) return;
  missedS_ += newS;
  if (missedS_ >= kLoseS) {
    present_ = false;
    missedS_ = 0;
  }
}

}  // namespace ostrel
