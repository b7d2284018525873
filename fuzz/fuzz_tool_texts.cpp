// The texts of the tool's command line that our own code parses: damage
// options (--cut, --flip, --noise as "cut:OFFSET:LENGTH" and so on)
// and audio codec names or codes (--audio-codec). The option syntax itself
// is CLI11's.
//
// Input: byte 0 chooses the parser (bit 0: audio codec, else damage); the
// rest is the text, or for damage, lines of damage options that are then
// applied to a small recording, whole and streamed in pieces cut by the
// text's own bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "recording/recording.h"

namespace {

std::string Canonical(const recording::Damage& d) {
  switch (d.kind) {
    case recording::Damage::kCut:
      return "cut:" + std::to_string(d.offset) + ":" + std::to_string(d.length);
    case recording::Damage::kFlip:
      return "flip:" + std::to_string(d.offset) + ":" + std::to_string(d.mask);
    case recording::Damage::kNoise:
      return "noise:" + std::to_string(d.offset) + ":" + std::to_string(d.length) + ":" +
             std::to_string(d.seed);
    case recording::Damage::kTruncate:
      return "truncate:" + std::to_string(d.offset);
  }
  return {};
}

bool Same(const recording::Damage& a, const recording::Damage& b) {
  return a.kind == b.kind && a.offset == b.offset && a.length == b.length && a.mask == b.mask &&
         a.seed == b.seed;
}

// A parsed damage option says what it was given: written back in its
// canonical form, it reads back the same.
void CheckDamage(const std::string& text, std::vector<recording::Damage>* applied) {
  const auto d = recording::ParseDamage(text);
  if (!d) return;
  const auto kind = text.substr(0, text.find(':'));
  FUZZ_CHECK(kind == "cut" || kind == "flip" || kind == "noise" || kind == "truncate");
  const auto again = recording::ParseDamage(Canonical(*d));
  FUZZ_CHECK(again && Same(*again, *d));
  // Applied to the small recording below only while the result stays small.
  if (d->kind != recording::Damage::kNoise || d->length <= 4096) applied->push_back(*d);
}

// A codec found by name is the table's entry of that name (with or without
// its "audio_" prefix); one found by code has that code, and its name finds
// it again.
void CheckCodec(const std::string& text) {
  const auto c = recording::FindAudioCodec(text);
  if (!c) return;
  if (c->name[0] != '\0') {
    const std::string name = c->name;
    if (text == name || "audio_" + text == name) return;
  }
  const auto again = recording::FindAudioCodec(recording::AudioCodecName(c->code));
  FUZZ_CHECK(again && again->code == c->code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    CheckCodec(text);
    return 0;
  }
  std::vector<recording::Damage> ops;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    CheckDamage(text.substr(start, nl - start), &ops);
  }
  CheckDamage(text.substr(start), &ops);
  if (ops.empty() || ops.size() > 16) return 0;

  // The same damage applied to the whole file at once and to the file
  // streamed in pieces (as generate writes it) gives the same bytes.
  static const std::vector<uint8_t> file = [] {
    recording::GenerateOptions o;
    o.groups = 3;
    o.width = o.height = 16;  // pictures of a few kilobytes
    return recording::GenerateRecording(o);
  }();
  const std::vector<uint8_t> whole = recording::ApplyDamage(file, ops);
  std::vector<uint8_t> streamed;
  recording::DamageFilter filter(ops);
  auto emit = [&](const uint8_t* p, size_t n) { streamed.insert(streamed.end(), p, p + n); };
  size_t pos = 0;
  for (size_t i = 0; pos < file.size(); ++i) {
    const size_t piece = 1 + data[i % size] * 37u;
    const size_t n = std::min(piece, file.size() - pos);
    filter.Write(file.data() + pos, n, emit);
    pos += n;
  }
  filter.Finish(emit);
  FUZZ_CHECK(streamed == whole);
  return 0;
}
