#include "backends/pulse/mic_engine.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

#include "platform/guard.hpp"
#include "platform/runtime.hpp"

namespace ostrel::platform::pulse {

namespace {

constexpr const char* kErrorDomain = "pulse";

Error errorFor(Status status) {
  switch (status) {
    case kServerRefused: return Error{kErrorDomain, status, "The sound server refused the connection"};
    case kStreamFailed: return Error{kErrorDomain, status, "The sound server refused the microphone stream"};
    case kStreamTimedOut:
      return Error{kErrorDomain, status, "The sound server did not open the microphone stream in time"};
    default: return Error{kErrorDomain, status, "Cannot reach the sound server"};
  }
}

}  // namespace

MicEngine::~MicEngine() {
  stop();
  if (attached_) {
    Connection& conn = conn_;
    Connection::Lock lock(conn);
    conn.detach(this);
  }
}

AudioFormat MicEngine::nativeFormat(const SourceRec& source) {
  return AudioFormat::make(SampleType::float32, source.layout.rate, source.layout.channels, true)
      .value_or(AudioFormat{});
}

std::string MicEngine::signature(const SourceRec* source) {
  if (!source) return "";
  return source->name + "|" + std::to_string(source->layout.rate) + "|" +
         std::to_string(source->layout.channels);
}

// The configuration the caller now knows; later sweeps compare against it.
void MicEngine::seen(const SourceRec* source) {
  Connection& conn = conn_;
  if (!attached_) conn.attach(this);
  attached_ = true;
  baseline_ = true;
  lastSeen_ = signature(source);
}

AudioFormat MicEngine::inputFormat() {
  std::lock_guard control(control_);
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  if (conn.ensureReady() != kNoErr) {
    seen(nullptr);
    return AudioFormat{};
  }
  const SourceRec* source = conn.model().defaultMicrophone();
  seen(source);
  return source ? nativeFormat(*source) : AudioFormat{};
}

void MicEngine::installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
  std::lock_guard control(control_);
  {
    std::lock_guard b(blockMutex_);
    block_ = std::move(block);
  }
  tapFrames_ = std::max<std::uint32_t>(bufferSize, 1);
  tapFormat_ = format;
  std::lock_guard lock(m_);
  frames_ = tapFrames_;
}

void MicEngine::removeTap() {
  std::lock_guard b(blockMutex_);
  block_ = nullptr;
}

Failure MicEngine::start() {
  std::lock_guard control(control_);
  Connection& conn = conn_;
  {
    Connection::Lock lock(conn);
    // A failed start leaves the engine stopped, as it would be after the
    // change that made the caller restart it.
    if (Status s = conn.ensureReady(); s != kNoErr) {
      closeStream();
      seen(nullptr);
      return errorFor(s);
    }
    const SourceRec* source = conn.model().defaultMicrophone();
    seen(source);
    if (!source) {
      closeStream();
      return Error{kErrorDomain, PA_ERR_NOENTITY, "No microphone on the sound server"};
    }
    const AudioFormat format = tapFormat_.channelCount ? tapFormat_ : nativeFormat(*source);
    if (!AudioFormat::make(format.sampleType, format.sampleRate, format.channelCount, true)) {
      closeStream();
      return Error{kErrorDomain, PA_ERR_INVALID, "Unusable microphone format"};
    }
    const bool current = stream_ && !streamDead_ && streamSource_ == source->name &&
                         streamFormat_ == format;
    if (!current) {
      closeStream();
      if (Failure f = openStream(conn, format, *source)) return f;
    }
  }
  startDelivery();
  return std::nullopt;
}

Failure MicEngine::openStream(Connection& conn, const AudioFormat& format, const SourceRec& source) {
  resetRing(format, tapFrames_);
  const auto rate = static_cast<std::uint32_t>(std::lround(format.sampleRate));
  stream_ = conn.newRecordStream("Ostrel Ear microphone", rate,
                                 static_cast<std::uint8_t>(std::min<std::uint32_t>(format.channelCount, 255)),
                                 source.layout);
  if (!stream_) return errorFor(kStreamFailed);
  streamDead_ = false;
  streamFormat_ = format;
  streamSource_ = source.name;
  pa_stream_set_state_callback(stream_.get(), &MicEngine::onState, this);
  pa_stream_set_read_callback(stream_.get(), &MicEngine::onRead, this);
  // When the source goes, the stream ends and the observers hear of it,
  // rather than the stream silently following another device.
  if (!Connection::connectRecord(stream_.get(), source.name, 20000)) {
    closeStream();
    return errorFor(kStreamFailed);
  }
  pa_stream* mine = stream_.get();
  conn.waitUntil([&] { return stream_.get() != mine || pa_stream_get_state(mine) != PA_STREAM_CREATING; },
                 kServerTimeout);
  if (stream_.get() != mine || pa_stream_get_state(mine) != PA_STREAM_READY) {
    // A server that never answered is not one that said no.
    const bool unanswered = stream_.get() == mine && pa_stream_get_state(mine) == PA_STREAM_CREATING;
    if (stream_.get() == mine) closeStream();
    return errorFor(unanswered ? kStreamTimedOut : kStreamFailed);
  }
  return std::nullopt;
}

void MicEngine::closeStream() {
  stream_.reset();
  streamDead_ = false;
  streamSource_.clear();
  streamFormat_ = AudioFormat{};
}

void MicEngine::stop() {
  std::lock_guard control(control_);
  if (attached_) {
    Connection::Lock lock(conn_);
    // What the stream has already received is the end of the capture.
    if (stream_) readPending(stream_.get());
    closeStream();
  }
  stopDelivery();
}

bool MicEngine::inputMuted() {
  Connection& conn = conn_;
  Connection::Lock lock(conn);
  if (!conn.ready()) return false;
  const SourceRec* source =
      streamSource_.empty() ? conn.model().defaultMicrophone() : conn.model().sourceNamed(streamSource_);
  return source && source->muted;
}

InputEngine::ObserverToken MicEngine::addConfigurationObserver(ConfigurationHandler handler) {
  std::lock_guard lock(observersMutex_);
  const ObserverToken token = nextToken_++;
  observers_.emplace(token, std::move(handler));
  return token;
}

void MicEngine::removeConfigurationObserver(ObserverToken token) {
  std::lock_guard lock(observersMutex_);
  observers_.erase(token);
}

void MicEngine::sweep() {
  guarded("mic", [&] {
    Connection& conn = conn_;
    const SourceRec* source = conn.ready() ? conn.model().defaultMicrophone() : nullptr;
    bool changed = false;
    if (baseline_ && signature(source) != lastSeen_) {
      lastSeen_ = signature(source);
      changed = true;
    }
    if (stream_ && streamDead_) {
      closeStream();
      changed = true;
    }
    if (changed) notifyObservers();
  });
}

void MicEngine::notifyObservers() {
  std::vector<ConfigurationHandler> handlers;
  {
    std::lock_guard lock(observersMutex_);
    for (const auto& [token, h] : observers_) handlers.push_back(h);
  }
  if (handlers.empty()) return;
  // Never on the main-loop thread: a handler restarts the engine, which waits
  // for that thread.
  postToPool([handlers = std::move(handlers)] {
    for (const auto& h : handlers) {
      if (h) guarded("mic", h);
    }
  });
}

void MicEngine::onState(pa_stream* s, void* self) {
  guarded("mic", [&] {
    auto* engine = static_cast<MicEngine*>(self);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      engine->streamDead_ = true;
      engine->conn_.requestSweep();
    }
    engine->conn_.signal();
  });
}

// Real-time: copies what the stream holds into the ring; true once a whole
// buffer is waiting.
bool MicEngine::readPending(pa_stream* s) {
  bool full = false;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    {
      std::lock_guard lock(m_);
      write(static_cast<const float*>(data), bytes / sizeof(float));
      full = ring_.size() >= std::size_t{frames_} * format_.channelCount;
    }
    pa_stream_drop(s);
  }
  {
    const std::int64_t end = Connection::captureEnd(s);
    std::lock_guard lock(m_);
    ringEnd_ = end;
  }
  return full;
}

// Real-time: wakes the delivery thread only once a whole buffer is waiting.
void MicEngine::onRead(pa_stream* s, std::size_t, void* self) {
  guarded("mic", [&] {
    auto* engine = static_cast<MicEngine*>(self);
    if (engine->readPending(s)) engine->cv_.notify_one();
  });
}

// Under m_: appends samples, the oldest giving way when the ring is full;
// null data is a gap of silence.
void MicEngine::write(const float* in, std::size_t count) {
  if (in) {
    ring_.write(in, count);
  } else {
    ring_.write(count, [](float* to, std::size_t, std::size_t n) { std::fill_n(to, n, 0.0f); });
  }
}

void MicEngine::resetRing(const AudioFormat& format, std::uint32_t frames) {
  // At least a second, and four buffers, of the stream's samples.
  const std::size_t perSecond = static_cast<std::size_t>(std::lround(format.sampleRate));
  const std::size_t capacity = std::max<std::size_t>(perSecond, std::size_t{frames} * 4) *
                               format.channelCount;
  std::lock_guard lock(m_);
  ring_ = Ring<float>(capacity);
  format_ = format;
  frames_ = frames;
}

void MicEngine::startDelivery() {
  if (delivery_.joinable()) return;
  {
    std::lock_guard lock(m_);
    quit_ = false;
  }
  delivery_ = std::thread([this] { guarded("mic", [this] { deliveryLoop(); }); });
}

void MicEngine::stopDelivery() {
  if (!delivery_.joinable()) return;
  {
    std::lock_guard lock(m_);
    quit_ = true;
  }
  cv_.notify_all();
  delivery_.join();
}

void MicEngine::deliveryLoop() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] {
      return quit_ || (format_.channelCount && ring_.size() >= std::size_t{frames_} * format_.channelCount);
    });
    const std::size_t channels = format_.channelCount;
    // At the stop every whole frame still waiting goes out, the last buffer
    // shorter than the rest; then the ring is empty for a later start.
    const std::size_t waiting = channels ? ring_.size() / channels : 0;
    if (quit_ && waiting == 0) {
      ring_.clear();
      return;
    }
    const AudioFormat format = format_;
    const auto frames = static_cast<std::uint32_t>(std::min<std::size_t>(frames_, waiting));
    lock.unlock();
    BufferRef buffer = PCMBuffer::make(format, frames);
    lock.lock();
    // The stream may have been replaced while the buffer was made.
    if (!(format == format_) || channels * frames > ring_.size()) continue;
    if (!buffer) {
      if (quit_) ring_.clear();
      continue;
    }
    readInto(*buffer, frames);
    lock.unlock();
    {
      // A block that throws loses its buffer, not the microphone.
      std::lock_guard b(blockMutex_);
      if (block_) guarded("mic", [&] { block_(buffer); });
    }
    lock.lock();
  }
}

// Under m_: moves `frames` frames from the ring into the buffer's layout.
void MicEngine::readInto(PCMBuffer& buffer, std::uint32_t frames) {
  const AudioFormat& f = buffer.format();
  const std::size_t channels = f.channelCount;
  // The ring's oldest frame was captured as long before its newest as the
  // ring holds.
  if (ringEnd_ != 0 && f.sampleRate > 0) {
    const double held = double(ring_.size() / channels) / f.sampleRate;
    buffer.setCaptureTime(ringEnd_ - static_cast<std::int64_t>(held * 1e9));
  }
  ring_.read(std::size_t{frames} * channels, [&](const float* from, std::size_t first, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (first + k) / channels;
      const std::size_t c = (first + k) % channels;
      const float v = from[k];
      if (f.sampleType == SampleType::float32) {
        float* const* data = buffer.floatChannelData();
        if (f.interleaved) {
          data[0][i * channels + c] = v;
        } else {
          data[c][i] = v;
        }
      } else {
        std::int16_t* const* data = buffer.int16ChannelData();
        const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        if (f.interleaved) {
          data[0][i * channels + c] = s;
        } else {
          data[c][i] = s;
        }
      }
    }
  });
  buffer.setFrameLength(frames);
}

}  // namespace ostrel::platform::pulse
