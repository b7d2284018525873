// velkaro-split: probe, demux and generate recordings on the host layer.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "output_set.h"
#include "tool.h"

#ifndef VELKARO_VERSION
// Has to be a string literal, since Run joins it to the program name by literal concatenation.
#define VELKARO_VERSION "unknown"
#endif

const char* const kExitCodeText =
    "Exit codes:\n"
    "  0    success\n"
    "  2    bad command line, or an option the recording cannot honour\n"
    "  3    the recording is missing or cannot be read\n"
    "  4    the recording is shorter than its 40-byte stream header\n"
    "  5    the splitter refuses the stream header\n"
    "  6    an output (standard output included) cannot be written\n"
    "  7    the graph failed while running\n"
    "  8    a stream cannot be delivered: no sink connects to its pin, or --streams names one the "
    "recording lacks\n"
    "  130  interrupted (SIGINT); 143 terminated (SIGTERM): temporary files removed";

namespace {

// Anything but the two single kinds counts as multimedia; the IsMember check on --kind has already
// turned unknown words away.
uint16_t KindCode(const std::string& kind) {
  if (kind == "video") return recording::kStreamVideo;
  if (kind == "audio") return recording::kStreamAudio;
  return recording::kStreamMultimedia;
}

}  // namespace

// Every command's output reaches standard output in the end, or the run
// fails: a full disk or a closed pipe is an error like any other.
int CheckStdout(int rc) {
  // A write that failed earlier left its error in errno, unless a flush
  // here fails anew.
  const int earlier = errno;
  // The flush reports data that was still buffered, and ferror catches a write that failed earlier
  // even if nothing is left to flush. Only a successful rc is replaced; a run that failed keeps
  // its own code.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int err = errno ? errno : earlier ? earlier : EIO;
    return rc != kExitOk
               ? rc
               : Fail(kExitOutput, std::string("cannot write standard output: ") + std::strerror(err));
  }
  return rc;
}

int Run(int argc, char** argv) {
  CLI::App app{"Runs recordings through the Velkaro File Splitter on the host layer."};
  app.require_subcommand(1);
  app.footer(kExitCodeText);
  app.set_version_flag("--version", "velkaro-split " VELKARO_VERSION);

  // CLI11 keeps references to these variables and fills them while parsing, so they must outlive
  // app.parse. An option that is not given leaves its variable at the value set here.
  ProbeOptions probe;
  auto* cmd_probe = app.add_subcommand("probe", "Describe a recording: header, output types, groups, damage");
  cmd_probe->add_option("FILE", probe.file, "Recording file")->required();
  cmd_probe->add_flag("--json", probe.json, "One JSON document instead of text");
  cmd_probe->add_option("--fps", probe.fps, "Frame rate to offer (default: the first group's, or 25)")
      ->check(CLI::Range(1, 1000));

  DemuxOptions demux;
  auto* cmd_demux = app.add_subcommand("demux", "Run the whole graph and write or count the samples");
  cmd_demux->add_option("FILE", demux.file, "Recording file")->required();
  auto* opt_out = cmd_demux->add_option("-o,--output", demux.out_dir,
                                        "Directory for video.bin, audio.bin and index.jsonl");
  auto* opt_null = cmd_demux->add_flag("--null", demux.null_output, "Count and check the samples only");
  // The exclusion works both ways, whichever option comes first; giving both ends as a parse error
  // and so as kExitUsage.
  opt_out->excludes(opt_null);
  cmd_demux->add_option("--seek", demux.seek_seconds, "Seek to this many seconds before running");
  cmd_demux->add_option("--rate", demux.rate, "Playback rate");
  cmd_demux->add_option("--fps", demux.fps, "Frame rate to offer (default: the first group's, or 25)")
      ->check(CLI::Range(1, 1000));
  cmd_demux->add_flag("--debug-output", demux.debug_output, "Print the debugger texts on stderr");
  std::string streams;
  cmd_demux
      ->add_option(
          "--streams", streams,
          "The streams to deliver: video, audio or video,audio (default: every one the recording has)")
      ->check(CLI::IsMember({"video", "audio", "video,audio", "audio,video"}));
  auto* opt_payloads =
      cmd_demux->add_flag("--payloads", demux.payloads,
                          "Also write video.es and audio.es: each block's payload once, in stream order");
  opt_payloads->excludes(opt_null);
  cmd_demux->add_option("--index", demux.index,
                        "Write the sample listing to FILE, or to standard output with -; also with --null");

  GenerateCommand gen;
  // These defaults have to be set before the options are added, because capture_default_str copies
  // the value of that moment into the help text.
  std::string kind = "multimedia", codec = "audio_g722_32", tag = "4HZQ";
  std::vector<std::string> cuts, flips, noises;
  uint64_t truncate_at = 0;
  auto* cmd_gen = app.add_subcommand("generate", "Write a synthetic recording");
  cmd_gen->add_option("OUT", gen.out, "Output file")->required();
  cmd_gen->add_option("--kind", kind, "video, audio or multimedia")
      ->check(CLI::IsMember({"video", "audio", "multimedia"}))
      ->capture_default_str();
  cmd_gen->add_option("--groups", gen.options.groups, "Number of groups")->capture_default_str();
  cmd_gen->add_option("--size", gen.options.target_bytes,
                      "Groups until the stream reaches this many bytes (instead of --groups)");
  cmd_gen->add_option("--fps", gen.options.fps, "Frames per second")
      ->check(CLI::Range(1, 240))
      ->capture_default_str();
  cmd_gen->add_option("--width", gen.options.width, "Picture width")
      ->check(CLI::Range(16, 4096))
      ->capture_default_str();
  cmd_gen->add_option("--height", gen.options.height, "Picture height")
      ->check(CLI::Range(16, 4096))
      ->capture_default_str();
  cmd_gen
      ->add_option("--audio-codec", codec,
                   "audio_adpcm, audio_g722_16/24/32, audio_g711_a/u, audio_g7221 or a code")
      ->capture_default_str();
  cmd_gen->add_option("--codec-tag", tag, "Video codec tag: 4HZQ, 4MZQ or 4MXQ")->capture_default_str();
  cmd_gen->add_option("--seed", gen.options.seed, "Seed of the payloads and picture sizes")
      ->capture_default_str();
  cmd_gen->add_option("--cut", cuts, "Remove bytes: OFFSET:LENGTH (file offsets)");
  cmd_gen->add_option("--flip", flips, "Xor a byte: OFFSET[:MASK] (mask 0xff by default)");
  cmd_gen->add_option("--noise", noises, "Insert random bytes before OFFSET: OFFSET:LENGTH[:SEED]");
  auto* opt_trunc = cmd_gen->add_option("--truncate", truncate_at, "End the file at OFFSET");

  try {
    // Help and version requests arrive as exceptions too, and their types derive from ParseError.
    // Their handlers must stay ahead of the general one, or --help would end as a usage error
    // instead of printing its text and returning 0.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(kExitUsage, std::string(e.what()) + " (see --help)");
  }

  if (*cmd_probe) return RunProbe(probe);
  if (*cmd_demux) {
    // --index alone does not say where the samples go, so it needs one of the two options as well.
    if (demux.out_dir.empty() && !demux.null_output) return Fail(kExitUsage, "demux needs -o DIR or --null");
    // Without --streams the defaults in DemuxOptions stand, and streams_given tells the two cases
    // apart. A substring search is enough because IsMember let only four spellings through:
    // "audio" gives want_video false and want_audio true, and "audio,video" sets both.
    if (!streams.empty()) {
      demux.streams_given = true;
      demux.want_video = streams.find("video") != std::string::npos;
      demux.want_audio = streams.find("audio") != std::string::npos;
    }
    return RunDemux(demux);
  }
  // require_subcommand(1) lets exactly one command through, and the other two have returned above,
  // so from here on it is generate.
  gen.options.kind = KindCode(kind);
  const auto audio = recording::FindAudioCodec(codec);
  if (!audio) return Fail(kExitUsage, "unknown audio codec " + codec);
  gen.options.audio_codec = audio->code;
  // The length is checked first because Get32 reads four bytes straight from the string's data.
  if (tag.size() != 4) return Fail(kExitUsage, "a codec tag has four characters");
  gen.options.codec_tag = recording::Get32(reinterpret_cast<const uint8_t*>(tag.data()));
  // Puts the operation's name in front of the option's text, so --cut 100:20 is parsed as
  // "cut:100:20". The first bad entry ends the run with a usage error. The cast on the last return
  // gives the lambda one return type.
  auto add = [&](const std::vector<std::string>& list, const char* op) {
    for (const std::string& text : list) {
      auto d = recording::ParseDamage(std::string(op) + ":" + text);
      if (!d) return Fail(kExitUsage, "bad --" + std::string(op) + " " + text);
      gen.damage.push_back(*d);
    }
    return int(kExitOk);
  };
  // Damage is queued by kind, not in command line order: cuts, flips, noises and then the
  // truncation, each kind in the order given.
  if (int rc = add(cuts, "cut")) return rc;
  if (int rc = add(flips, "flip")) return rc;
  if (int rc = add(noises, "noise")) return rc;
  // Tests whether the option was given rather than its value, since --truncate 0 is a valid
  // request and 0 is also the default.
  if (*opt_trunc) gen.damage.push_back({recording::Damage::kTruncate, truncate_at, 0, 0xFF, 1});
  return RunGenerate(gen);
}

int main(int argc, char** argv) {
  // Comes before anything that could start a thread: threads inherit the signal mask, and one
  // started earlier could still take SIGINT or SIGTERM with the default action.
  InstallSignalHandling();
  int rc = kExitFailed;
  try {
    rc = Run(argc, argv);
  } catch (const std::exception& e) {
    // Temporary outputs are removed on the way out by their owners.
    rc = Fail(kExitFailed, std::string("internal error: ") + e.what());
  }
  // Runs after every way out of Run, the caught exceptions included, so text still buffered by a
  // failed run is flushed as well.
  return CheckStdout(rc);
}
