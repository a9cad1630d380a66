#include "voice/audio_recorder.h"

#include <utility>

#include <fmt/format.h>

#include "utils/log.h"

namespace torvik::voice {

using platform::audio::StreamFormat;

std::string AudioConfig::to_string() const {
  return fmt::format(
      "AudioConfig {{ sample_rate: {}, bit_depth: {}, channels: {}, buffer_duration_ms: {}, vad_sensitivity: {} }}",
      sample_rate, bit_depth, channels, buffer_duration_ms, vad_sensitivity);
}

float RecordedAudio::audio_duration_secs() const {
  return static_cast<float>(samples.size()) /
         (static_cast<float>(channels) * static_cast<float>(sample_rate));
}

RecordingState SharedRecordingState::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string SharedRecordingState::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

void SharedRecordingState::set(RecordingState state, std::string message) {
  std::lock_guard lock(mutex_);
  state_ = state;
  message_ = std::move(message);
}

Status SharedRecordingState::begin_recording() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case RecordingState::Recording:
      return fail(ErrorCode::Refused, "录制器已在运行");
    case RecordingState::Error:
      return fail(ErrorCode::Refused, "录制器错误状态: " + message_);
    case RecordingState::Ready:
      state_ = RecordingState::Recording;
      return {};
    case RecordingState::Uninitialized:
    case RecordingState::Stopped:
      break;
  }
  return fail(ErrorCode::Refused, "录制器未就绪");
}

std::size_t chunk_threshold(std::uint32_t sample_rate, std::uint16_t channels) {
  return static_cast<std::size_t>(channels) * (static_cast<std::size_t>(sample_rate) * 100 / 1000);
}

CaptureContext::CaptureContext(std::shared_ptr<SharedRecordingState> state,
                               utils::Sender<RecordedAudio> sender, StreamFormat capture)
    : state_(std::move(state)),
      sender_(std::move(sender)),
      capture_(capture),
      threshold_(chunk_threshold(capture.sample_rate, capture.channels)) {
  buffer_.reserve(threshold_);
}

void CaptureContext::on_audio_data(std::span<const float> samples) {
  log::debug(kRecorderLogTarget, "音频回调被触发，收到 {} 个样本", samples.size());
  if (state_->get() != RecordingState::Recording) {
    log::debug(kRecorderLogTarget, "录制器状态不是Recording，忽略音频数据");
    return;
  }
  std::lock_guard lock(buffer_mutex_);
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  if (buffer_.size() < threshold_ && buffer_.size() < kChunkSendSamples) return;
  RecordedAudio chunk{buffer_, capture_.sample_rate, capture_.channels};
  log::debug(kRecorderLogTarget, "发送音频数据: {}Hz, {}声道, {} 样本", chunk.sample_rate, chunk.channels,
             chunk.samples.size());
  if (!sender_.send(std::move(chunk))) log::warn(kRecorderLogTarget, "音频数据发送失败，接收器可能已关闭");
  buffer_.clear();
}

void CaptureContext::on_stream_error(std::string_view error) {
  log::error(kRecorderLogTarget, "音频录制错误: {}", error);
}

AudioRecorder::AudioRecorder(AudioConfig config, std::unique_ptr<platform::audio::AudioSystem> system)
    : state_(std::make_shared<SharedRecordingState>()), config_(config), system_(std::move(system)) {}

AudioRecorder::~AudioRecorder() {
  state_->set(RecordingState::Stopped);
  stream_.reset();
}

Result<std::unique_ptr<AudioRecorder>> new_recorder(AudioConfig config,
                                                    std::unique_ptr<platform::audio::AudioSystem> system) {
  log::debug(kRecorderLogTarget, "创建音频录制器，配置: {}", config.to_string());
  std::unique_ptr<AudioRecorder> recorder(new AudioRecorder(config, std::move(system)));
  log::debug(kRecorderLogTarget, "初始化音频录制器");

  auto check = [&]() -> Status {
    JUVO_ASSIGN_OR_RETURN(auto device, recorder->system_->default_input_device());
    if (!device) return fail(ErrorCode::NotFound, "未找到默认音频输入设备");
    std::string name = device->name();
    if (name.empty()) name = "Unknown";
    log::debug(kRecorderLogTarget, "音频设备: {}", name);
    auto format = device->default_format();
    if (!format) {
      return fail(Error(format.error().code(), "获取音频设备配置失败: " + format.error().message()));
    }
    log::debug(kRecorderLogTarget, "默认配置: {}", platform::audio::to_string(*format));
    return {};
  };

  if (auto checked = check(); !checked) {
    std::string message = "音频设备检查失败: " + checked.error().message();
    log::error(kRecorderLogTarget, "{}", message);
    recorder->state_->set(RecordingState::Error, message);
    return fail(Error(checked.error().code(), std::move(message)));
  }
  recorder->state_->set(RecordingState::Ready);
  log::debug(kRecorderLogTarget, "音频录制器初始化成功");
  return recorder;
}

Result<std::unique_ptr<AudioRecorder>> new_recorder(AudioConfig config) {
  auto system = platform::audio::open_system_audio(
      [](std::string_view line) { log::trace(kRecorderLogTarget, "{}", line); });
  return new_recorder(config, std::move(system));
}

Result<utils::Receiver<RecordedAudio>> AudioRecorder::start_recording() {
  log::debug(kRecorderLogTarget, "开始录制音频");
  auto [sender, receiver] = utils::make_channel<RecordedAudio>();
  JUVO_TRY(state_->begin_recording());
  sender_ = sender;

  JUVO_ASSIGN_OR_RETURN(auto device, system_->default_input_device());
  if (!device) return fail(ErrorCode::NotFound, "未找到默认音频输入设备");

  log::debug(kRecorderLogTarget, "目标音频配置: {}Hz, {}声道", config_.sample_rate, config_.channels);
  const StreamFormat target{config_.sample_rate, config_.channels};
  StreamFormat capture = target;
  JUVO_ASSIGN_OR_RETURN(const bool supported, device->supports(target));
  if (supported) {
    log::debug(kRecorderLogTarget, "设备支持目标配置: {}Hz, {}声道", target.sample_rate, target.channels);
  } else {
    log::warn(kRecorderLogTarget, "设备不支持{}Hz/{}声道，使用设备默认配置", target.sample_rate,
              target.channels);
    JUVO_ASSIGN_OR_RETURN(capture, device->default_format());
    log::debug(kRecorderLogTarget, "设备默认配置: {}Hz, {}声道 → 将发送原始格式给服务器处理",
               capture.sample_rate, capture.channels);
  }

  auto context = std::make_shared<CaptureContext>(state_, std::move(sender), capture);
  log::debug(kRecorderLogTarget, "创建音频流，配置: {}Hz, {}声道, 缓冲区大小: {}", capture.sample_rate,
             capture.channels, context->threshold());
  JUVO_ASSIGN_OR_RETURN(
      auto stream,
      device->open_input(
          capture, [context](std::span<const float> samples) { context->on_audio_data(samples); },
          [context](std::string_view error) { context->on_stream_error(error); }));
  JUVO_TRY(stream->start());
  log::debug(kRecorderLogTarget, "音频流已启动并开始播放");
  stream_ = std::move(stream);
  log::debug(kRecorderLogTarget, "音频流已存储到录制器中");
  return std::move(receiver);
}

void AudioRecorder::stop_recording() {
  log::debug(kRecorderLogTarget, "停止录制音频");
  state_->set(RecordingState::Stopped);
  sender_.reset();
  stream_.reset();
}

}  // namespace torvik::voice
