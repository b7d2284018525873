// velkaro-split as a user runs it: the built binary on generated recordings,
// its output checked against the recording's own groups and blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "recording/recording.h"

namespace {

using Bytes = std::vector<uint8_t>;
using recording::Get16;
using recording::Get32;

struct Result {
  int code = -1;
  std::string out, err;
};

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Bytes ReadBytes(const std::string& path) {
  std::string s = ReadText(path);
  return Bytes(s.begin(), s.end());
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct Group {
  size_t offset, end;  // file offsets
  uint32_t type, flags;
  std::vector<size_t> audio, video;  // block offsets
};

// The groups of a well-formed recording file, by their headers.
std::vector<Group> Groups(const Bytes& file) {
  std::vector<Group> groups;
  size_t at = recording::kStreamHeaderSize;
  while (at + recording::kGroupHeaderSize <= file.size()) {
    Group g{at, 0, Get32(&file[at + 24]), file[at + 12] & 15u, {}, {}};
    size_t p = at + recording::kGroupHeaderSize;
    for (uint32_t n = Get32(&file[at + 16]) - recording::kBlockCountBase; n > 0; --n) {
      const uint16_t kind = Get16(&file[p]);
      (kind <= recording::kBlockAudioAlt ? g.audio : g.video).push_back(p);
      p += recording::kBlockHeaderSize + Get32(&file[p + 16]);
    }
    g.end = p;
    groups.push_back(g);
    at = p;
  }
  return groups;
}

struct Sample {
  std::string pin;
  int64_t n, start, stop, length, offset;
  bool sync, discontinuity, preroll;
};

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkaro-tool-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  Result Run(const std::string& args) {
    const std::string out = Path("stdout"), err = Path("stderr");
    const std::string cmd =
        std::string("'") + VELKARO_SPLIT_PATH + "' " + args + " >'" + out + "' 2>'" + err + "'";
    const int status = std::system(cmd.c_str());
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadText(out);
    r.err = ReadText(err);
    return r;
  }

  // Generates with the tool and returns the file's bytes.
  Bytes Generate(const std::string& name, const std::string& options) {
    Result r = Run("generate '" + Path(name) + "' " + options);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Exists(Path(name) + ".part"));
    return ReadBytes(Path(name));
  }

  std::vector<Sample> Index(const std::string& out_dir) {
    std::vector<Sample> samples;
    std::ifstream f(out_dir + "/index.jsonl");
    for (std::string line; std::getline(f, line);) {
      auto j = nlohmann::json::parse(line);
      samples.push_back({j["pin"], j["n"], j["start"], j["stop"], j["length"], j["offset"], j["sync"],
                         j["discontinuity"], j["preroll"]});
    }
    return samples;
  }

  std::string dir_;
};

// Every delivered sample is where the index says in its .bin file, and the
// .bin files hold nothing else.
void CheckIndexAgainstBins(const std::vector<Sample>& samples, const Bytes& video, const Bytes& audio) {
  int64_t next[2] = {0, 0}, count[2] = {0, 0};
  for (const Sample& s : samples) {
    const int pin = s.pin == "audio";
    EXPECT_EQ(s.n, count[pin]++);
    EXPECT_EQ(s.offset, next[pin]);
    next[pin] += s.length;
    EXPECT_TRUE(s.sync);
    EXPECT_FALSE(s.discontinuity);
    EXPECT_FALSE(s.preroll);
    EXPECT_LE(s.start, s.stop);
  }
  EXPECT_EQ(size_t(next[0]), video.size());
  EXPECT_EQ(size_t(next[1]), audio.size());
}

// The video sample of a group with one video block: the 32-byte prefix, then
// the block as it stands in the recording.
void ExpectVideoSample(const Bytes& bin, const Sample& s, const Bytes& file, const Group& g, int32_t fps) {
  ASSERT_EQ(g.video.size(), 1u);
  const size_t block = g.video[0];
  const size_t len = recording::kBlockHeaderSize + Get32(&file[block + 16]);
  ASSERT_EQ(size_t(s.length), 32 + len);
  const uint8_t* p = &bin[size_t(s.offset)];
  EXPECT_EQ(Get32(p), 1u);
  EXPECT_EQ(Get32(p + 4), 1u);
  EXPECT_EQ(Get32(p + 8), Get32(&file[g.offset + 24]));
  EXPECT_EQ(Get32(p + 12), Get32(&file[g.offset + 32]));
  EXPECT_EQ(Get32(p + 24), uint32_t(fps));
  EXPECT_EQ(Get32(p + 28), 1u);
  EXPECT_TRUE(std::equal(p + 32, p + 32 + len, file.begin() + long(block))) << "group at " << g.offset;
}

}  // namespace

TEST_F(ToolTest, ProbeDescribesTheRecordingPlainAndJson) {
  const Bytes file = Generate(
      "a.rec", "--kind multimedia --groups 60 --fps 30 --width 704 --height 576 --audio-codec g722_16");
  const auto groups = Groups(file);
  size_t audio = 0;
  for (const Group& g : groups) audio += g.audio.size();

  Result r = Run("probe '" + Path("a.rec") + "' --json");
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["size"], file.size());
  EXPECT_EQ(j["stream"]["kind"], "multimedia");
  EXPECT_EQ(j["stream"]["codec_tag"], "4HZQ");
  EXPECT_EQ(j["stream"]["width"], 704);
  EXPECT_EQ(j["stream"]["height"], 576);
  EXPECT_EQ(j["stream"]["frame_rate"], 30);
  EXPECT_EQ(j["stream"]["audio"]["codec"], "audio_g722_16");
  EXPECT_EQ(j["stream"]["audio"]["channels"], 1);
  ASSERT_EQ(j["pins"].size(), 2u);
  EXPECT_EQ(j["pins"][0]["name"], "Video Out");
  EXPECT_EQ(j["pins"][0]["subtype"], "RecorderVideoA");
  EXPECT_EQ(j["pins"][0]["format"], "VideoInfo");
  EXPECT_EQ(j["pins"][1]["name"], "Audio Out");
  EXPECT_EQ(j["pins"][1]["subtype"], "RecorderAudioG722");
  EXPECT_EQ(j["pins"][1]["format"], "WaveFormatEx");
  EXPECT_EQ(j["groups"], 60);
  EXPECT_EQ(j["video_blocks"], 60);
  EXPECT_EQ(j["audio_blocks"], audio);
  EXPECT_EQ(j["duration"], 60 * 333333);
  EXPECT_TRUE(j["damaged"].empty());

  r = Run("probe '" + Path("a.rec") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("multimedia, codec 4HZQ, 704x576, 30 fps"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Audio Out: RecorderStream / RecorderAudioG722 (WaveFormatEx)"), std::string::npos);
  EXPECT_NE(r.out.find("groups     60 (" + std::to_string(audio) + " audio blocks, 60 video blocks"),
            std::string::npos);
  EXPECT_NE(r.out.find("duration   2.000 s"), std::string::npos) << r.out;  // 60 x 333333, in ms
  EXPECT_NE(r.out.find("damaged    none\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(ToolTest, ProbeOffersThePinsOfEachKind) {
  struct Case {
    const char* options;
    std::vector<std::pair<std::string, std::string>> pins;
  } cases[] = {
      {"--kind video --codec-tag 4MXQ", {{"Video Out", "RecorderVideoB"}}},
      {"--kind audio --audio-codec audio_g711_u", {{"Audio Out", "RecorderAudioG711"}}},
      {"--kind multimedia --audio-codec adpcm", {{"Video Out", "RecorderVideoA"}, {"Audio Out", "none"}}},
  };
  for (const Case& c : cases) {
    Generate("k.rec", std::string("--groups 30 ") + c.options);
    Result r = Run("probe --json '" + Path("k.rec") + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["pins"].size(), c.pins.size()) << c.options;
    for (size_t i = 0; i < c.pins.size(); ++i) {
      EXPECT_EQ(j["pins"][i]["name"], c.pins[i].first) << c.options;
      EXPECT_EQ(j["pins"][i]["subtype"], c.pins[i].second) << c.options;
    }
    EXPECT_EQ(j["groups"], 30);
  }
}

TEST_F(ToolTest, DemuxWritesEverySampleAsDelivered) {
  const Bytes file = Generate("m.rec", "--groups 80 --seed 3");
  const auto groups = Groups(file);
  ::mkdir(Path("out").c_str(), 0755);
  Result r = Run("demux '" + Path("m.rec") + "' -o '" + Path("out") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("video 80 samples"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 damaged ranges"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "") << "no progress bar when stderr is not a terminal";
  for (const char* name : {"video.bin", "audio.bin", "index.jsonl"}) {
    EXPECT_FALSE(Exists(Path("out/") + name + ".part")) << name;
  }

  const Bytes video = ReadBytes(Path("out/video.bin"));
  const Bytes audio = ReadBytes(Path("out/audio.bin"));
  const auto samples = Index(Path("out"));
  CheckIndexAgainstBins(samples, video, audio);

  std::vector<Sample> v, a;
  for (const Sample& s : samples) (s.pin == "video" ? v : a).push_back(s);
  ASSERT_EQ(v.size(), groups.size());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].start, int64_t(i) * 400000);
    EXPECT_EQ(v[i].stop, int64_t(i + 1) * 400000);
    ExpectVideoSample(video, v[i], file, groups[i], 25);
  }
  // The priming sample (audio_g722_32: 160 bytes of 0x0F), then one sample
  // per audio block, its payload after 16 bytes.
  ASSERT_EQ(a.size(), groups.size() + 1);
  ASSERT_EQ(a[0].length, 176);
  EXPECT_EQ(Get32(&audio[0]), 0x1002u);
  EXPECT_TRUE(std::all_of(audio.begin() + 16, audio.begin() + 176, [](uint8_t b) { return b == 0x0F; }));
  for (size_t i = 0; i < groups.size(); ++i) {
    const Sample& s = a[i + 1];
    const size_t block = groups[i].audio.at(0);
    const uint32_t len = Get32(&file[block + 16]);
    ASSERT_EQ(s.length, int64_t(16 + len));
    EXPECT_EQ(Get32(&audio[size_t(s.offset)]), Get16(&file[block]));
    EXPECT_TRUE(std::equal(audio.begin() + s.offset + 16, audio.begin() + s.offset + s.length,
                           file.begin() + long(block + 20)));
    EXPECT_EQ(s.start, int64_t(i + 1) * 400000);
  }

  // --null delivers the same samples, counted and checked, and writes nothing.
  r = Run("demux '" + Path("m.rec") + "' --null");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("video 80 samples"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("audio 81 samples"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("malformed"), std::string::npos) << r.out;
}

TEST_F(ToolTest, DemuxSeeksAndSetsTheRateThroughTheGraph) {
  const Bytes file = Generate("s.rec", "--groups 100 --kind video");
  const auto groups = Groups(file);
  ::mkdir(Path("out").c_str(), 0755);
  // The reading restarts at the same whole percentage of the stream as 2 s is
  // of the duration, rounded down to a multiple of 4, and the first group from
  // there on is the first delivered.
  // --fps sets the frame rate the source offers, which every video sample
  // carries; the frame times still follow the groups' own frame rate code.
  Result r = Run("demux '" + Path("s.rec") + "' -o '" + Path("out") + "' --seek 2 --rate 2 --fps 30");
  ASSERT_EQ(r.code, 0) << r.err;
  const uint64_t stream = file.size() - recording::kStreamHeaderSize;
  // The duration is 100 frames of 1/30 s (the offered rate), so 2 s is 60%.
  const uint64_t percent = 20000000ull * 100 / (100 * (10000000 / 30));
  ASSERT_EQ(percent, 60u);
  const uint64_t restart = recording::kStreamHeaderSize + ((stream * percent / 100) & ~uint64_t(3));
  size_t first = 0;
  while (groups[first].offset < restart) ++first;

  const Bytes video = ReadBytes(Path("out/video.bin"));
  const auto samples = Index(Path("out"));
  CheckIndexAgainstBins(samples, video, {});
  ASSERT_EQ(samples.size(), groups.size() - first);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].stop - samples[i].start, 200000) << "half of 400000 at rate 2";
    ExpectVideoSample(video, samples[i], file, groups[first + i], 30);
  }
}

TEST_F(ToolTest, DamagedRangeReportedByProbeAndSkippedByDemux) {
  const Bytes clean = Generate("clean.rec", "--groups 40 --kind video");
  const auto groups = Groups(clean);
  // Group 10 loses its start code; 3000 noise bytes go in before group 30.
  const size_t g10 = groups[10].offset, g11 = groups[11].offset, g30 = groups[30].offset;
  const Bytes file = Generate("d.rec", "--groups 40 --kind video --flip " + std::to_string(g10) +
                                           " --noise " + std::to_string(g30) + ":3000:7");
  ASSERT_EQ(file.size(), clean.size() + 3000);

  Result r = Run("probe --json '" + Path("d.rec") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["damaged"].size(), 2u) << r.out;
  EXPECT_EQ(j["damaged"][0]["begin"], g10);
  EXPECT_EQ(j["damaged"][0]["end"], g11);
  EXPECT_EQ(j["damaged"][1]["begin"], g30);
  EXPECT_EQ(j["damaged"][1]["end"], g30 + 3000);
  EXPECT_EQ(j["groups"], 39);

  r = Run("probe '" + Path("d.rec") + "'");
  EXPECT_NE(r.out.find("damaged    2 ranges"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::to_string(g10) + "-" + std::to_string(g11)), std::string::npos) << r.out;

  ::mkdir(Path("out").c_str(), 0755);
  r = Run("demux '" + Path("d.rec") + "' -o '" + Path("out") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("2 damaged ranges"), std::string::npos) << r.out;
  // A run that starts elsewhere reads only part of the file: the ranges
  // are those of the whole file still.
  EXPECT_NE(Run("demux '" + Path("d.rec") + "' --null --seek 0.8").out.find("2 damaged ranges"),
            std::string::npos);
  const Bytes video = ReadBytes(Path("out/video.bin"));
  const auto samples = Index(Path("out"));
  CheckIndexAgainstBins(samples, video, {});
  // Every group but the one without its start code, each intact.
  ASSERT_EQ(samples.size(), 39u);
  for (size_t i = 0; i < samples.size(); ++i) {
    const size_t g = i < 10 ? i : i + 1;
    ExpectVideoSample(video, samples[i], clean, groups[g], 25);
  }
}

// Noise longer than probe's search step (1 MiB) is one damaged range: the
// walk goes on across the step without losing a start code at its edge.
TEST_F(ToolTest, ProbeWalksAcrossNoiseLongerThanItsSearchStep) {
  const Bytes clean = Generate("clean.rec", "--groups 6 --kind audio");
  const auto groups = Groups(clean);
  const size_t g2 = groups[2].offset, kNoise = 1500000;
  const Bytes file = Generate(
      "n.rec", "--groups 6 --kind audio --noise " + std::to_string(g2) + ":" + std::to_string(kNoise) + ":5");
  ASSERT_EQ(file.size(), clean.size() + kNoise);
  Result r = Run("probe --json '" + Path("n.rec") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["groups"], 6);
  ASSERT_EQ(j["damaged"].size(), 1u) << r.out;
  EXPECT_EQ(j["damaged"][0]["begin"], g2);
  EXPECT_EQ(j["damaged"][0]["end"], g2 + kNoise);
}

TEST_F(ToolTest, UnknownBlockKindCutsItsGroupAndDebugOutputShowsIt) {
  const Bytes clean = Generate("clean.rec", "--groups 20 --kind video");
  const auto groups = Groups(clean);
  // Group 5's only block, kind 0x1004, becomes 0x100c.
  const size_t block = groups[5].video.at(0);
  Generate("b.rec", "--groups 20 --kind video --flip " + std::to_string(block) + ":0x08");

  Result r = Run("probe --json '" + Path("b.rec") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["groups"], 20);
  EXPECT_EQ(j["video_blocks"], 19);
  ASSERT_EQ(j["damaged"].size(), 1u) << r.out;
  EXPECT_EQ(j["damaged"][0]["begin"], block);
  EXPECT_EQ(j["damaged"][0]["end"], groups[6].offset);
  EXPECT_EQ(j["damaged"][0]["reason"], "block of an unknown kind");

  const std::string text = "pBlockParser BuildBlock BR_FAIL!";
  r = Run("demux '" + Path("b.rec") + "' --null --debug-output");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("video 19 samples"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 1 damaged range,"), std::string::npos) << r.out;
  r = Run("demux '" + Path("b.rec") + "' --null");
  EXPECT_EQ(r.err.find(text), std::string::npos) << r.err;
}

TEST_F(ToolTest, ProbeNamesGroupsTooLongOrCutOffByTheEnd) {
  recording::RecordingBuilder b;
  b.Group({}).Video(1000);
  b.Group({}).Video(600000);  // longer than the splitter can reassemble
  b.Group({}).Video(2000);
  b.Group({}).Video(3000);
  const auto& g = b.Groups();
  const size_t h = recording::kStreamHeaderSize;
  Bytes file = b.File({});
  file.resize(file.size() - 100);  // the last group loses its end
  std::ofstream(Path("t.rec"), std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), long(file.size()));

  Result r = Run("probe --json '" + Path("t.rec") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["groups"], 2);
  ASSERT_EQ(j["damaged"].size(), 2u) << r.out;
  EXPECT_EQ(j["damaged"][0]["begin"], h + g[1].offset);
  EXPECT_EQ(j["damaged"][0]["end"], h + g[2].offset);
  EXPECT_EQ(j["damaged"][0]["reason"], "group longer than 512000 bytes");
  EXPECT_EQ(j["damaged"][1]["begin"], h + g[3].offset);
  EXPECT_EQ(j["damaged"][1]["end"], file.size());
  EXPECT_EQ(j["damaged"][1]["reason"], "group cut off by the end of the file");

  // Ranges that a walk of the headers as the bytes go by cannot follow: the
  // demux summary counts them all the same.
  r = Run("demux '" + Path("t.rec") + "' --null");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" 2 damaged ranges"), std::string::npos) << r.out;
}

TEST_F(ToolTest, ErrorsForPeopleWithDistinctExitCodes) {
  Generate("ok.rec", "--groups 5");
  {
    std::ofstream(Path("short.rec")) << "0123456789";
    auto bad = recording::BuildStreamHeader({});
    bad[16] = 0x04;  // stream kind 0x1004
    std::ofstream(Path("kind.rec"), std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), 40);
    std::ofstream(Path("file")) << "x";
  }
  struct Case {
    std::string args;
    int code;
    std::string message;
  } cases[] = {
      {"probe '" + Path("missing.rec") + "'", 3, "missing.rec: no such file"},
      {"demux '" + Path("missing.rec") + "' --null", 3, "no such file"},
      {"probe '" + Path("short.rec") + "'", 4, "10 bytes, shorter than the 40-byte stream header"},
      {"demux '" + Path("kind.rec") + "' --null", 5, "stream kind 0x1004 is not video"},
      {"demux '" + Path("ok.rec") + "' -o '" + Path("nodir/sub") + "'", 6,
       "sub: cannot create the directory"},
      {"demux '" + Path("ok.rec") + "' -o '" + Path("file") + "'", 6, "file: not a directory"},
      {"generate '" + Path("nodir/x.rec") + "'", 6, "cannot write"},
      {"demux '" + Path("ok.rec") + "'", 2, "needs -o DIR or --null"},
      {"demux '" + Path("ok.rec") + "' --null --rate 0", 2, "--rate must be above 0"},
      {"generate '" + Path("x.rec") + "' --cut 12", 2, "bad --cut 12"},
      {"generate '" + Path("x.rec") + "' --kind teletext", 2, "teletext"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
  EXPECT_FALSE(Exists(Path("nodir/x.rec.part")));
  // A missing output directory whose parent exists is made.
  Result made = Run("demux '" + Path("ok.rec") + "' -o '" + Path("made") + "'");
  EXPECT_EQ(made.code, 0) << made.err;
  EXPECT_TRUE(Exists(Path("made/index.jsonl")));
  EXPECT_FALSE(Exists(Path("x.rec")));

  // A device is written in place, never replaced by a renamed file.
  Result dev = Run("generate /dev/null --groups 3");
  EXPECT_EQ(dev.code, 0) << dev.err;
  struct stat st;
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  Result help = Run("--help");
  EXPECT_EQ(help.code, 0);
  for (const char* code : {"2  bad command line", "3  the recording", "4  the recording is shorter",
                           "5  the splitter refuses", "6  an output cannot", "7  the graph failed"}) {
    EXPECT_NE(help.out.find(code), std::string::npos) << code;
  }
}
