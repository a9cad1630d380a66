#include "voice/wav.h"

#include <bit>
#include <cstring>

#include "platform/memory_advice.h"

namespace torvik::voice {

namespace {

char* put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  return p;
}

char* put16(char* p, std::uint16_t v) {
  *p++ = static_cast<char>(v & 0xFF);
  *p++ = static_cast<char>(v >> 8);
  return p;
}

char* put_tag(char* p, const char (&tag)[5]) {
  std::memcpy(p, tag, 4);
  return p + 4;
}

}  // namespace

std::string pack_wav(const RecordedAudio& clip) {
  const std::size_t n = clip.samples.size();
  const auto data_bytes = static_cast<std::uint32_t>(2 * n);
  const std::uint32_t rate = clip.sample_rate;
  const std::uint16_t channels = clip.channels;
  std::string out;
  // Written in place: no zero fill of a buffer that is overwritten at once.
  out.resize_and_overwrite(kWavHeaderBytes + 2 * n, [&](char* buf, std::size_t size) {
    char* p = put_tag(buf, "RIFF");
    p = put32(p, data_bytes + 36);
    p = put_tag(p, "WAVE");
    p = put_tag(p, "fmt ");
    p = put32(p, 16);
    p = put16(p, 1);
    p = put16(p, channels);
    p = put32(p, rate);
    p = put32(p, rate * channels * 2);
    p = put16(p, static_cast<std::uint16_t>(channels * 2));
    p = put16(p, 16);
    p = put_tag(p, "data");
    p = put32(p, data_bytes);
    // Large clips: ask for huge pages before the first touch, so that
    // filling ~100 MB does not take one page fault per 4 KiB.
    platform::advise_huge_pages(buf, size);
    const float* src = clip.samples.data();
    if constexpr (std::endian::native == std::endian::little) {
      // A loop the compiler can vectorise: select, clamp, convert, store.
      for (std::size_t i = 0; i < n; ++i) {
        float s = src[i];
        s = s == s ? s : 0.0f;
        s = s > 1.0f ? 1.0f : s;
        s = s < -1.0f ? -1.0f : s;
        const auto v = static_cast<std::int16_t>(s * 32767.0f);
        std::memcpy(p + 2 * i, &v, 2);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(pcm16_sample(src[i]));
        p[2 * i] = static_cast<char>(v & 0xFF);
        p[2 * i + 1] = static_cast<char>(v >> 8);
      }
    }
    return size;
  });
  return out;
}

}  // namespace torvik::voice
