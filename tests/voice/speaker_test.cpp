#include "voice/speaker.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fake/sound_output_fake.h"
#include "platform/process.h"
#include "support/log_capture.h"

namespace torvik::voice {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using torvik::testing::LogCapture;

// A program folder of the test's own, put first on PATH while the test runs.
class ProgramFolder {
 public:
  ProgramFolder() : saved_(platform::env::snapshot()) {
    std::string pattern = (fs::temp_directory_path() / "juvo-speaker-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~ProgramFolder() {
    platform::env::replace_all(saved_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }
  void put_first_on_path() { platform::env::set("PATH", dir_.string() + ":" + saved_.at("PATH")); }
  void make_only_path() { platform::env::set("PATH", dir_.string()); }
  void write_script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::map<std::string, std::string> saved_;
  fs::path dir_;
};

// Whether a child of this process running espeak-ng exists now.
bool espeak_child_running() {
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(espeak-ng)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") return true;
  }
  return false;
}

bool espeak_installed() { return platform::find_program("espeak-ng").has_value(); }

TEST(SpeakerTest, TheAnswerIsPlayedAsTheSynthesizerWritesIt) {
  if (!espeak_installed()) GTEST_SKIP() << "espeak-ng is not installed; scripts/install-deps installs it";
  LogCapture log;
  platform::audio::FakeSoundOutput sound;
  std::atomic<int> writes{0};
  std::atomic<bool> child_alive_at_first_write{false};
  sound.on_write = [&](std::span<const float>) {
    // The answer's WAV is far larger than a pipe holds, so the synthesizer
    // is still writing while its first block plays.
    if (writes++ == 0) child_alive_at_first_write = espeak_child_running();
  };
  std::string answer;
  for (int i = 0; i < 6; ++i) answer += "今天天气很好，我们一起去公园散步吧。\n";
  speak_text(answer, sound);
  EXPECT_THAT(sound.calls(), ElementsAre("open 22050Hz, 1声道"));
  EXPECT_GT(sound.samples().size(), 22050u);
  EXPECT_TRUE(child_alive_at_first_write);
  EXPECT_TRUE(log.has_message(log::Level::Info, "🔊 语音合成完成")) << log.text();
  EXPECT_TRUE(log.has_prefix(log::Level::Info, "🔊 开始语音合成: 今天天气很好"));
}

TEST(SpeakerTest, TheAnswerReachesOnlyStandardInputAndAFailureKeepsItsErrorText) {
  ProgramFolder programs;
  programs.write_script("espeak-ng",
                        "#!/bin/sh\n"
                        "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                        "cat > \"$(dirname \"$0\")/stdin\"\n"
                        "printf boom >&2\n"
                        "exit 3\n");
  programs.put_first_on_path();
  LogCapture log;
  platform::audio::FakeSoundOutput sound;
  speak_text("-v x\r\nit's ‘q’", sound);
  EXPECT_EQ(programs.read("args"), "-v\ncmn\n--stdin\n--stdout\n");
  EXPECT_EQ(programs.read("stdin"), "-v x it's ‘q’");
  EXPECT_TRUE(log.has_message(log::Level::Warn, "PowerShell TTS执行失败: boom")) << log.text();
  EXPECT_FALSE(log.has(log::Level::Info, "🔊 语音合成完成"));
  EXPECT_TRUE(sound.calls().empty());
}

TEST(SpeakerTest, APreparedSpeakerKeepsASpareSynthesizerStartedAhead) {
  ProgramFolder programs;
  programs.write_script("espeak-ng",
                        "#!/bin/sh\n"
                        "d=$(dirname \"$0\")\n"
                        "echo started >> \"$d/starts\"\n"
                        "cat >> \"$d/stdin\"\n"
                        "echo >> \"$d/stdin\"\n"
                        "exit 0\n");
  programs.put_first_on_path();
  LogCapture log;
  platform::audio::FakeSoundOutput sound;
  {
    Speaker speaker;
    speaker.prepare();
    speaker.speak("一", sound);
    speaker.speak("二", sound);
  }
  // Each answer went to a synthesizer that was waiting; the spare started
  // after the last one was stopped unused with the speaker.
  EXPECT_EQ(programs.read("stdin"), "一\n二\n");
  EXPECT_EQ(log.count(log::Level::Info, "🔊 语音合成完成"), 2u) << log.text();
  EXPECT_FALSE(espeak_child_running());
}

TEST(SpeakerTest, NoSynthesizerOnThePath) {
  ProgramFolder programs;
  programs.make_only_path();
  LogCapture log;
  platform::audio::FakeSoundOutput sound;
  speak_text("你好", sound);
  const auto warnings = log.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u) << log.text();
  EXPECT_THAT(warnings[0], StartsWith("无法启动PowerShell进行TTS: No such file or directory"));
}

TEST(SpeakerTest, APlaybackFailureIsReportedAndTheSynthesizerStopped) {
  if (!espeak_installed()) GTEST_SKIP() << "espeak-ng is not installed; scripts/install-deps installs it";
  struct Case {
    bool has_device;
    const char* error;
  };
  for (const Case& c : {Case{false, "no audio output device"}, Case{true, "device unplugged"}}) {
    LogCapture log;
    platform::audio::FakeSoundOutput sound;
    sound.has_device = c.has_device;
    if (c.has_device) sound.write_error = c.error;
    speak_text("你好，今天天气很好。", sound);
    EXPECT_TRUE(log.has_message(log::Level::Warn, std::string("PowerShell TTS执行失败: ") + c.error))
        << log.text();
    EXPECT_FALSE(log.has(log::Level::Info, "🔊 语音合成完成"));
    EXPECT_FALSE(espeak_child_running());
  }
}

TEST(SpeakerTest, LineEndsBecomeBlanksAndCarriageReturnsGo) {
  EXPECT_EQ(speech_input_text("a\r\nb\nc\rd"), "a b cd");
  EXPECT_EQ(speech_input_text("it's"), "it's");
  EXPECT_EQ(speech_input_text(""), "");
}

}  // namespace
}  // namespace torvik::voice
