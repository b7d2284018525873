// probe: what the stream header says, what the splitter's output pins offer,
// and what the group stream holds, damaged ranges included.
//
// The counts and damaged ranges come from the format's scanner over the file
// (stream_walk.h), which reads as the splitter's input stage reads: what it
// reports is what the splitter delivers. The pins, their media types and the
// duration are asked of the connected splitter itself. Only the lines that
// belong to the stream's kind are printed: no audio for a video stream, no
// picture for an audio stream.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>

#include "recording/recording.h"
#include "session.h"
#include "stream_walk.h"
#include "tool.h"

namespace {

struct PinInfo {
  std::string name, major, subtype, format;
};

std::vector<PinInfo> OutputPins(const Session& s) {
  std::vector<PinInfo> pins;
  for (bool audio : {false, true}) {
    IPin* pin = s.OutputPin(audio);
    if (!pin) continue;
    PinInfo info{audio ? "Audio Out" : "Video Out", "", "", ""};
    IEnumMediaTypes* pEnum = nullptr;
    if (SUCCEEDED(pin->EnumMediaTypes(&pEnum))) {
      AM_MEDIA_TYPE* pmt = nullptr;
      ULONG got = 0;
      if (pEnum->Next(1, &pmt, &got) == S_OK && got == 1) {
        info.major = GuidName(pmt->majortype);
        info.subtype = GuidName(pmt->subtype);
        info.format = GuidName(pmt->formattype);
        DeleteMediaType(pmt);
      }
      pEnum->Release();
    }
    pins.push_back(info);
  }
  return pins;
}

REFERENCE_TIME Duration(const Session& s) {
  IPin* pin = s.OutputPin(false);
  if (!pin) pin = s.OutputPin(true);
  if (!pin) return 0;
  IMediaSeeking* pSeek = nullptr;
  LONGLONG d = 0;
  if (SUCCEEDED(pin->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&pSeek)))) {
    if (FAILED(pSeek->GetDuration(&d))) d = 0;
    pSeek->Release();
  }
  return d;
}

std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%0*x", digits, v);
  return buf;
}

}  // namespace

int RunProbe(const ProbeOptions& o) {
  Session s;
  if (int rc = s.Open(o.file, o.fps)) return rc;
  const recording::StreamHeaderFields h = recording::ParseStreamHeader(s.Header());
  const bool new_layout = h.format_date >= recording::kNewLayoutDate;
  // The picture size as the splitter reads it: its video type's rectangle.
  int32_t width = h.width, height = h.height;
  {
    IPin* pin = s.OutputPin(false);
    IEnumMediaTypes* pEnum = nullptr;
    if (pin && SUCCEEDED(pin->EnumMediaTypes(&pEnum))) {
      AM_MEDIA_TYPE* pmt = nullptr;
      ULONG got = 0;
      if (pEnum->Next(1, &pmt, &got) == S_OK && pmt->cbFormat >= 100 && pmt->pbFormat) {
        width = int32_t(recording::Get32(pmt->pbFormat + 92));
        height = int32_t(recording::Get32(pmt->pbFormat + 96));
      }
      if (pmt) DeleteMediaType(pmt);
      pEnum->Release();
    }
  }
  const std::vector<PinInfo> pins = OutputPins(s);
  const REFERENCE_TIME duration = Duration(s);

  StreamWalk walk;
  std::string error;
  if (!WalkRecordingFile(o.file, h.stream_kind, &walk, &error, nullptr, s.FileSize())) {
    return Fail(kExitNoFile, error);
  }
  const bool has_video = h.stream_kind != recording::kStreamAudio;
  const bool has_audio = h.stream_kind != recording::kStreamVideo;
  const std::string codec = recording::AudioCodecName(h.audio_codec);
  const double audio_seconds = double(walk.audio_blocks) * 0.04;

  if (o.json) {
    nlohmann::ordered_json j;
    j["file"] = o.file;
    j["size"] = s.FileSize();
    nlohmann::ordered_json js;
    js["kind"] = StreamKindName(h.stream_kind);
    js["kind_code"] = h.stream_kind;
    js["format_date"] = Hex(h.format_date, 8);
    if (has_video) {
      js["codec_tag"] = CodecTagText(s.Header());
      js["layout"] = new_layout ? "width_height" : "size_code";
      js["width"] = width;
      js["height"] = height;
      js["frame_rate"] = s.FrameRate();
    }
    if (has_audio) {
      js["audio"] = {{"channels", h.channels},
                     {"bits_per_sample", h.bits_per_sample},
                     {"sample_rate", h.sample_rate},
                     {"codec", codec},
                     {"codec_code", h.audio_codec}};
    }
    j["stream"] = js;
    nlohmann::ordered_json jp = nlohmann::ordered_json::array();
    for (const PinInfo& p : pins) {
      jp.push_back({{"name", p.name}, {"major", p.major}, {"subtype", p.subtype}, {"format", p.format}});
    }
    j["pins"] = jp;
    j["groups"] = walk.groups;
    j["audio_blocks"] = walk.audio_blocks;
    j["video_blocks"] = walk.video_blocks;
    j["largest_group"] = walk.largest_group;
    j["dropped_groups"] = {{"first_group_gate", walk.refused_groups},
                           {"longer_than_carry_over", walk.too_long_groups}};
    j["duration"] = duration;
    j["duration_seconds"] = double(duration) / 1e7;
    if (has_audio) j["audio_seconds"] = audio_seconds;
    nlohmann::ordered_json jd = nlohmann::ordered_json::array();
    for (const DamagedRange& d : walk.damaged) {
      jd.push_back({{"begin", d.begin}, {"end", d.end}, {"length", d.end - d.begin}, {"reason", d.reason}});
    }
    j["damaged"] = jd;
    j["damaged_count"] = walk.damaged_count;
    j["damaged_bytes"] = walk.damaged_bytes;
    if (walk.read < walk.size) j["read_until"] = walk.read;
    std::printf("%s\n", j.dump(2).c_str());
    return kExitOk;
  }

  std::printf("file       %s (%llu bytes)\n", o.file.c_str(), static_cast<unsigned long long>(s.FileSize()));
  if (has_video) {
    std::printf("stream     %s, codec %s, %dx%d, %u fps (format date %s)\n",
                StreamKindName(h.stream_kind).c_str(), CodecTagText(s.Header()).c_str(), width, height,
                s.FrameRate(), Hex(h.format_date, 8).c_str());
  } else {
    std::printf("stream     %s (format date %s)\n", StreamKindName(h.stream_kind).c_str(),
                Hex(h.format_date, 8).c_str());
  }
  if (has_audio) {
    std::printf("audio      %u channel%s, %u bits, %u Hz, %s\n", h.channels, h.channels == 1 ? "" : "s",
                h.bits_per_sample, h.sample_rate, codec.c_str());
  }
  for (size_t i = 0; i < pins.size(); ++i) {
    std::printf("%s%s: %s / %s (%s)\n", i == 0 ? "pins       " : "           ", pins[i].name.c_str(),
                pins[i].major.c_str(), pins[i].subtype.c_str(), pins[i].format.c_str());
  }
  std::printf("groups     %llu (%llu audio blocks, %llu video blocks, largest %llu bytes)\n",
              static_cast<unsigned long long>(walk.groups),
              static_cast<unsigned long long>(walk.audio_blocks),
              static_cast<unsigned long long>(walk.video_blocks),
              static_cast<unsigned long long>(walk.largest_group));
  if (has_audio && has_video) {
    std::printf("duration   %.3f s (audio %.3f s)\n", double(duration) / 1e7, audio_seconds);
  } else {
    std::printf("duration   %.3f s\n", double(duration) / 1e7);
  }
  if (walk.refused_groups || walk.too_long_groups) {
    std::printf("dropped    %llu group%s refused by the first-group gate, %llu longer than 512000 bytes\n",
                static_cast<unsigned long long>(walk.refused_groups), walk.refused_groups == 1 ? "" : "s",
                static_cast<unsigned long long>(walk.too_long_groups));
  }
  if (walk.damaged_count == 0) {
    std::printf("damaged    none\n");
  } else {
    std::printf("damaged    %llu range%s, %llu bytes\n", static_cast<unsigned long long>(walk.damaged_count),
                walk.damaged_count == 1 ? "" : "s", static_cast<unsigned long long>(walk.damaged_bytes));
    for (const DamagedRange& d : walk.damaged) {
      std::printf("           %llu-%llu (%llu bytes): %s\n", static_cast<unsigned long long>(d.begin),
                  static_cast<unsigned long long>(d.end), static_cast<unsigned long long>(d.end - d.begin),
                  d.reason.c_str());
    }
    if (walk.damaged_count > walk.damaged.size()) {
      std::printf("           ... and %llu more\n",
                  static_cast<unsigned long long>(walk.damaged_count - walk.damaged.size()));
    }
  }
  return kExitOk;
}
