#include "voice/speaker.h"

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::voice {
namespace {

// Reads a RIFF/WAVE stream of 16-bit PCM as it arrives and hands the samples
// to the output as they come. The sizes in the header are not trusted:
// espeak-ng writes placeholders when it streams, so the data run to the end
// of the stream.
class WavStreamPlayer {
 public:
  explicit WavStreamPlayer(platform::audio::SoundOutput& sound) : sound_(sound) {}

  // Takes the next bytes of the stream; fails when the stream cannot be
  // played (a format we do not play, or the output's error).
  Status feed(std::string_view bytes) {
    pending_.append(bytes);
    if (!stream_) JUVO_TRY(parse_header());
    if (!stream_) return {};
    const std::size_t frame_bytes = 2 * static_cast<std::size_t>(format_.channels);
    const std::size_t usable = pending_.size() - pending_.size() % frame_bytes;
    if (usable == 0) return {};
    samples_.resize(usable / 2);
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      std::int16_t value;
      std::memcpy(&value, pending_.data() + 2 * i, 2);  // little-endian, as this machine
      samples_[i] = static_cast<float>(value) / 32768.0f;
    }
    pending_.erase(0, usable);
    return (*stream_)->write(samples_);
  }

  // Whether any sample was played.
  bool played() const { return stream_.has_value(); }

 private:
  static std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
  }
  static std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
  }

  // Consumes the header up to the data once it has arrived.
  Status parse_header() {
    std::string_view b = pending_;
    if (b.size() < 12) return {};
    if (b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
      return fail(ErrorCode::Protocol, "the synthesizer's output is not a WAV stream");
    }
    std::size_t at = 12;
    while (true) {
      if (b.size() < at + 8) return {};
      const std::string_view id = b.substr(at, 4);
      const std::uint32_t size = u32(b, at + 4);
      if (id == "data") {
        if (!have_format_) return fail(ErrorCode::Protocol, "the WAV stream has no format before its data");
        pending_.erase(0, at + 8);
        JUVO_ASSIGN_OR_RETURN(auto stream, sound_.open_output(format_));
        stream_ = std::move(stream);
        return {};
      }
      if (size > (1u << 20)) return fail(ErrorCode::Protocol, "the WAV stream has an oversized header chunk");
      if (b.size() < at + 8 + size) return {};
      if (id == "fmt ") {
        if (size < 16 || u16(b, at + 8) != 1 || u16(b, at + 22) != 16 || u16(b, at + 10) == 0) {
          return fail(ErrorCode::Protocol, "the WAV stream is not 16-bit PCM");
        }
        format_ = {u32(b, at + 12), u16(b, at + 10)};
        have_format_ = true;
      }
      at += 8 + size + (size & 1u);
    }
  }

  platform::audio::SoundOutput& sound_;
  std::string pending_;
  bool have_format_ = false;
  platform::audio::StreamFormat format_;
  std::optional<std::unique_ptr<platform::audio::OutputStream>> stream_;
  std::vector<float> samples_;
};

// espeak-ng's Mandarin voice at its default speed and level, reading the
// text from standard input and writing a WAV stream to standard output.
std::expected<platform::ChildProcess, platform::OsError> start_synthesizer() {
  platform::SpawnOptions options;
  options.program = "espeak-ng";
  options.args = {"-v", "cmn", "--stdin", "--stdout"};
  return platform::ChildProcess::spawn(options);
}

// Hands `answer` to the started synthesizer, plays what it writes and logs
// the outcome.
void play_answer(platform::ChildProcess child, std::string_view answer, platform::audio::SoundOutput& sound);

}  // namespace

std::string speech_input_text(std::string_view answer) {
  std::string out;
  out.reserve(answer.size());
  for (char c : answer) {
    if (c == '\r') continue;
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out;
}

void speak_text(std::string_view answer, platform::audio::SoundOutput& sound) {
  Speaker().speak(answer, sound);
}

void Speaker::prepare() {
  keep_spare_ = true;
  if (!spare_) start_spare();
}

void Speaker::start_spare() {
  auto started = start_synthesizer();
  if (started) spare_.emplace(std::move(*started));
}

void Speaker::speak(std::string_view answer, platform::audio::SoundOutput& sound) {
  log::info(kVoiceModeLogTarget, "🔊 开始语音合成: {}", answer);
  // A spare that ended meanwhile (killed from outside) is replaced.
  if (spare_) {
    auto ended = spare_->try_wait();
    if (!ended || ended->has_value()) spare_.reset();
  }
  std::optional<platform::ChildProcess> taken = std::exchange(spare_, std::nullopt);
  if (!taken) {
    auto started = start_synthesizer();
    if (!started) {
      log::warn(kVoiceModeLogTarget, "无法启动PowerShell进行TTS: {}", started.error().message);
      if (keep_spare_) start_spare();
      return;
    }
    taken.emplace(std::move(*started));
  }
  play_answer(std::move(*taken), answer, sound);
  if (keep_spare_) start_spare();
}

namespace {

void play_answer(platform::ChildProcess child, std::string_view answer, platform::audio::SoundOutput& sound) {
  auto input = child.take_stdin();
  auto output = child.take_stdout();
  auto errors = child.take_stderr();

  std::string error_text;
  std::jthread error_reader([&errors, &error_text] { (void)errors->read_to_end(error_text); });
  std::jthread writer([&input, text = speech_input_text(answer)] {
    (void)input->write_all(text);  // a child that stopped reading has its own outcome
    input->close();
  });

  WavStreamPlayer player(sound);
  std::optional<std::string> playback_error;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    auto got = output->read(buffer.data(), buffer.size());
    if (!got) {
      playback_error = got.error().message();
      break;
    }
    if (*got == 0) break;
    if (auto fed = player.feed(std::string_view(buffer.data(), *got)); !fed) {
      playback_error = fed.error().message();
      break;
    }
  }
  if (playback_error) (void)child.kill_tree();  // nobody reads the rest
  output->close();
  writer.join();
  error_reader.join();
  auto waited = child.wait();

  if (playback_error) {
    log::warn(kVoiceModeLogTarget, "PowerShell TTS执行失败: {}", *playback_error);
    return;
  }
  if (!waited) {
    log::warn(kVoiceModeLogTarget, "PowerShell TTS执行失败: {}", waited.error().message());
    return;
  }
  if (!waited->status.success()) {
    log::warn(kVoiceModeLogTarget, "PowerShell TTS执行失败: {}", text::utf8_lossy(error_text));
    return;
  }
  log::info(kVoiceModeLogTarget, "🔊 语音合成完成");
}

}  // namespace

}  // namespace torvik::voice
