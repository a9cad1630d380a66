#pragma once

// Packing a clip into a WAV file in memory: the 44-byte RIFF header of 16-bit
// integer PCM followed by the samples in clip order, little-endian.

#include <cstdint>
#include <string>

#include "voice/audio_recorder.h"

namespace torvik::voice {

inline constexpr std::size_t kWavHeaderBytes = 44;

// One sample as 16-bit PCM: limited to -1.0..1.0, times 32767, truncated
// toward zero; not-a-number gives 0.
constexpr std::int16_t pcm16_sample(float s) {
  if (s != s) return 0;
  if (s > 1.0f) s = 1.0f;
  if (s < -1.0f) s = -1.0f;
  return static_cast<std::int16_t>(s * 32767.0f);
}

// The WAV file of `clip`: 2 x samples + 44 bytes.
std::string pack_wav(const RecordedAudio& clip);

}  // namespace torvik::voice
