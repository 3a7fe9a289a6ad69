/*
 * Converts PCM buffers between two fixed formats, in one or two stages. convert() first mixes the
 * input into mixed_ as interleaved float32 with the output's channel count. When the rates differ,
 * the resampler then reads mixed_ and writes the output's own sample type and layout; when they
 * agree, store() does that last step. The resampler carries filter history and queued frames from
 * call to call, so the pieces of a stream must arrive in order, with flush() after the last one.
 * Since mixed_ is scratch space shared by the calls, two threads must not use one converter at
 * once.
 */
#include "backends/soxr/soxr_converter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "audio/mixdown.hpp"

namespace ostrel::platform::soxr {

namespace {

// Error codes of conversions, in the program's own domain.
constexpr std::int64_t kFormatMismatch = 1;
constexpr std::int64_t kNoRoom = 2;
constexpr std::int64_t kResamplerFailed = 3;

// Full scale of 16 bits: -32768 reads as exactly -1.0, and 32767 as just under 1.0.
constexpr float kInt16Scale = 32768.0f;

// A NaN rate fails the comparison and an infinite one fails isfinite. The channel check matters
// later: mixFrames divides by both channel counts.
bool usable(const AudioFormat& f) {
  return f.sampleRate > 0 && std::isfinite(f.sampleRate) && f.channelCount > 0;
}

// Describes the output side only; what goes into the resampler is interleaved float32 whatever the
// source was.
soxr_datatype_t soxrType(const AudioFormat& f) {
  if (f.sampleType == SampleType::float32) return f.interleaved ? SOXR_FLOAT32_I : SOXR_FLOAT32_S;
  return f.interleaved ? SOXR_INT16_I : SOXR_INT16_S;
}

// Clamped after scaling, since 1.0 becomes 32768, one above the largest 16-bit value, and is
// stored as 32767.
std::int16_t toInt16(float x) {
  const float scaled = std::nearbyint(x * kInt16Scale);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Sample `frame` of channel `channel` as a float, for each input layout.
template <class T>
struct Reader {
  const T* const* data;
  std::uint32_t channels;
  bool interleaved;
  float operator()(std::uint32_t frame, std::uint32_t channel) const {
    // Widened before multiplying, so a long buffer's index does not wrap at 32 bits. In
    // interleaved stereo, frame 3 of channel 1 is data[0][7].
    const T v =
        interleaved ? data[0][std::size_t{frame} * channels + channel] : data[channel][frame];
    if constexpr (std::is_same_v<T, float>) {
      return v;
    } else {
      return float(v) / kInt16Scale;
    }
  }
};

// Maps `frames` frames read by `read` (with `in` channels) onto `out`
// interleaved channels of `dst`; never to one channel (that is a mixdown).
template <class Read>
void mixFrames(const Read& read, std::uint32_t frames, std::uint32_t in, std::uint32_t out,
               float* dst) {
  if (in == out) {
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < out; ++c) dst[std::size_t{f} * out + c] = read(f, c);
  } else if (in < out) {
    // Inputs repeat in turn: two inputs onto four outputs give 0, 1, 0, 1, and a mono input fills
    // every output.
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < out; ++c) dst[std::size_t{f} * out + c] = read(f, c % in);
  } else {
    // More inputs than outputs: each output averages the inputs that fold
    // onto it.
    for (std::uint32_t f = 0; f < frames; ++f) {
      float* frame = dst + std::size_t{f} * out;
      std::fill(frame, frame + out, 0.0f);
      for (std::uint32_t c = 0; c < in; ++c) frame[c % out] += read(f, c);
      for (std::uint32_t c = 0; c < out; ++c) {
        // The number of inputs folded onto output c. With five inputs and two outputs, output 0
        // sums inputs 0, 2 and 4 and is divided by 3, while output 1 sums 1 and 3 and is divided
        // by 2.
        const std::uint32_t folded = in / out + (c < in % out ? 1 : 0);
        frame[c] /= float(folded);
      }
    }
  }
}

// The channel pointers of `buffer` as soxr wants them: the one block when
// interleaved, one pointer per channel when split.
std::vector<void*> channelPointers(PCMBuffer& buffer) {
  const AudioFormat& f = buffer.format();
  const std::uint32_t n = f.interleaved ? 1 : f.channelCount;
  std::vector<void*> pointers(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (f.sampleType == SampleType::float32) {
      pointers[i] = buffer.floatChannelData()[i];
    } else {
      pointers[i] = buffer.int16ChannelData()[i];
    }
  }
  return pointers;
}

// Owns one soxr_t.
struct DeleteSoxr {
  void operator()(soxr_t s) const { soxr_delete(s); }
};
using SoxrHandle = std::unique_ptr<std::remove_pointer_t<soxr_t>, DeleteSoxr>;

}  // namespace

// Present only when the rates differ; a null pointer to it is how convert() and flush() know that
// there is nothing to resample.
struct SoxrConverter::Resampler {
  SoxrHandle soxr;

  // Hands the resampler everything in `in` (nothing: the end of the stream)
  // and takes what fits into `output`.
  Failure process(const float* in, std::size_t frames, PCMBuffer& output) {
    std::vector<void*> pointers = channelPointers(output);
    const bool interleaved = output.format().interleaved;
    // For split output soxr takes the address of the pointer array itself, so `pointers` has to
    // live until soxr_process returns.
    soxr_out_t out = interleaved ? pointers[0] : static_cast<void*>(pointers.data());
    std::size_t produced = 0;
    // A null "done" pointer makes soxr take the whole input; what does not
    // fit into the output stays queued inside it for the next call.
    const soxr_error_t error =
        soxr_process(soxr.get(), in, frames, nullptr, out, output.frameCapacity(), &produced);
    // The output still has length 0 here, because both callers clear it first.
    if (error)
      return Error{kDomain, kResamplerFailed,
                   std::string("Sample-rate conversion failed: ") + error};
    // May be 0 without an error: the filter holds back its first frames until it has enough input.
    output.setFrameLength(static_cast<std::uint32_t>(produced));
    return std::nullopt;
  }
};

std::unique_ptr<SoxrConverter> SoxrConverter::make(const AudioFormat& from, const AudioFormat& to) {
  if (!usable(from) || !usable(to)) return nullptr;
  std::unique_ptr<Resampler> resampler;
  if (from.sampleRate != to.sampleRate) {
    // mix() has already brought the data to the output's channel count, hence the float32 input
    // type here and `to.channelCount` below.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, soxrType(to));
    // Dither would make the same input convert differently from run to run.
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    SoxrHandle handle(soxr_create(from.sampleRate, to.sampleRate, to.channelCount, &error, &io,
                                  &quality, &runtime));
    if (error || !handle) return nullptr;
    resampler = std::make_unique<Resampler>();
    resampler->soxr = std::move(handle);
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<SoxrConverter>(new SoxrConverter(from, to, std::move(resampler)));
}

SoxrConverter::SoxrConverter(const AudioFormat& from, const AudioFormat& to,
                             std::unique_ptr<Resampler> resampler)
    : from_(from), to_(to), resampler_(std::move(resampler)) {}

SoxrConverter::~SoxrConverter() = default;

Failure SoxrConverter::convert(const PCMBuffer& input, PCMBuffer& output) {
  // Cleared before any check, so that a failed call leaves no stale frames in the output.
  output.setFrameLength(0);
  if (!(input.format() == from_) || !(output.format() == to_))
    return Error{kDomain, kFormatMismatch, "The buffer's format does not match the converter"};
  const std::uint32_t frames = input.frameLength();
  // Empty input must not reach the resampler: an empty vector's data() may be null, which soxr
  // takes as the end of the stream.
  if (frames == 0) return std::nullopt;
  // Needed only without a resampler, which would queue what does not fit; store() writes all
  // frames and checks nothing.
  if (!resampler_ && output.frameCapacity() < frames)
    return Error{kDomain, kNoRoom, "The output buffer is too small for the conversion"};
  mix(input);
  if (resampler_) return resampler_->process(mixed_.data(), frames, output);
  store(output, frames);
  output.setFrameLength(frames);
  return std::nullopt;
}

Failure SoxrConverter::flush(PCMBuffer& output) {
  output.setFrameLength(0);
  if (!(output.format() == to_))
    return Error{kDomain, kFormatMismatch, "The buffer's format does not match the converter"};
  if (!resampler_) return std::nullopt;
  // A tail longer than the output's capacity stays queued, so further calls bring the rest.
  return resampler_->process(nullptr, 0, output);
}

void SoxrConverter::mix(const PCMBuffer& input) {
  const std::uint32_t frames = input.frameLength();
  const std::uint32_t in = from_.channelCount;
  const std::uint32_t out = to_.channelCount;
  // Shrinking keeps the vector's capacity, so later calls of the same size or smaller do not
  // allocate.
  mixed_.resize(std::size_t{frames} * out);
  if (out == 1 && in > 1) {
    mixdown(input, mixed_.data());
    return;
  }
  if (from_.sampleType == SampleType::float32) {
    mixFrames(Reader<float>{input.floatChannelData(), in, from_.interleaved}, frames, in, out,
              mixed_.data());
  } else {
    mixFrames(Reader<std::int16_t>{input.int16ChannelData(), in, from_.interleaved}, frames, in,
              out, mixed_.data());
  }
}

void SoxrConverter::store(PCMBuffer& output, std::uint32_t frames) const {
  const std::uint32_t channels = to_.channelCount;
  const float* src = mixed_.data();
  if (to_.sampleType == SampleType::float32) {
    float* const* dst = output.floatChannelData();
    if (to_.interleaved) {
      // Type, layout and channel count already match those of mixed_, so one block copy is enough.
      std::memcpy(dst[0], src, std::size_t{frames} * channels * sizeof(float));
    } else {
      for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c) dst[c][f] = src[std::size_t{f} * channels + c];
    }
  } else {
    std::int16_t* const* dst = output.int16ChannelData();
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint32_t c = 0; c < channels; ++c) {
        const std::int16_t v = toInt16(src[std::size_t{f} * channels + c]);
        if (to_.interleaved) {
          dst[0][std::size_t{f} * channels + c] = v;
        } else {
          dst[c][f] = v;
        }
      }
  }
}

}  // namespace ostrel::platform::soxr
