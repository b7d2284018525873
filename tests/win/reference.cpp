// Reading the reference output of the Linux host graph.
#include "win/reference.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "win/win_env.h"

namespace wintest {
namespace {

// Loads the expected samples of one recording from disk and compares captured samples with them.
// LoadReference reads two payload files whole through ReadFile, then walks index.jsonl, where each
// non-empty line describes one sample and gives the offset and length of its bytes in the payload
// of its pin. Samples are appended to the caller's Reference in index order, and SamplesMatch
// relies on that order because it pairs the two lists by position. A bad index line ends the load
// with a message, and samples read before it stay in the Reference.
bool ReadFile(const std::string& path, std::vector<BYTE>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

bool LoadReference(const std::string& name, Reference* ref, std::string* error) {
  const std::string dir = DataDir() + "\\ref\\" + name;
  std::vector<BYTE> bins[2];
  // The results are ignored: a file that cannot be opened leaves its vector empty, and an index
  // line that wants bytes from it then fails the range check below.
  ReadFile(dir + "\\video.bin", &bins[0]);  // a stream without that pin has no file
  ReadFile(dir + "\\audio.bin", &bins[1]);
  std::ifstream index(dir + "\\index.jsonl");
  if (!index) {
    *error = "no " + dir + "\\index.jsonl";
    return false;
  }
  std::string line;
  size_t lineNo = 0;
  while (std::getline(index, line)) {
    ++lineNo;
    if (line.empty()) continue;
    // Malformed JSON, an absent key or a value of the wrong type throws, and the handler turns
    // that into the error message.
    try {
      const auto j = nlohmann::json::parse(line);
      const bool video = j.at("pin").get<std::string>() == "video";
      ReferenceSample s;
      s.length = j.at("length").get<long>();
      s.hasTime = !j.at("start").is_null();
      // With a null start, stop is not looked at and both times keep their default of 0.
      if (s.hasTime) {
        s.start = j.at("start").get<REFERENCE_TIME>();
        s.stop = j.at("stop").get<REFERENCE_TIME>();
      }
      s.sync = j.at("sync").get<bool>();
      s.discontinuity = j.at("discontinuity").get<bool>();
      s.preroll = j.at("preroll").get<bool>();
      const auto offset = j.at("offset").get<uint64_t>();
      const auto& bin = bins[video ? 0 : 1];
      // Testing the offset first keeps the unsigned subtraction from wrapping. With 100 bytes,
      // offset 90 and length 20, only 10 remain and the line is refused; a negative length casts
      // to a huge value and is refused too.
      if (offset > bin.size() || bin.size() - offset < static_cast<uint64_t>(s.length)) {
        *error = dir + ": sample " + std::to_string(lineNo) + " lies outside its .bin file";
        return false;
      }
      s.bytes.assign(bin.begin() + offset, bin.begin() + offset + s.length);
      (video ? ref->video : ref->audio).push_back(std::move(s));
    } catch (const std::exception& e) {
      *error = dir + ": line " + std::to_string(lineNo) + ": " + e.what();
      return false;
    }
  }
  return true;
}

::testing::AssertionResult SamplesMatch(const std::vector<ReferenceSample>& expected,
                                        const std::vector<testsupport::CapturedSample>& actual, bool prefix) {
  // With prefix, 3 captured samples against 5 expected pass this test and 6 do not; an empty
  // capture passes as well. Either way expected[i] exists for each i below.
  if (prefix ? actual.size() > expected.size() : actual.size() != expected.size())
    return ::testing::AssertionFailure()
           << actual.size() << " samples delivered, " << expected.size() << " in the reference";
  for (size_t i = 0; i < actual.size(); ++i) {
    const ReferenceSample& e = expected[i];
    const testsupport::CapturedSample& a = actual[i];
    std::ostringstream why;
    // The chain reports the first difference only. A capture with just one of its two times set
    // counts as having no time.
    if (a.length != e.length)
      why << "length " << a.length << " != " << e.length;
    else if (a.bytes != e.bytes)
      why << "bytes differ";
    else if ((a.hasStart && a.hasStop) != e.hasTime)
      why << "time set " << a.hasStart << " != " << e.hasTime;
    else if (e.hasTime && (a.start != e.start || a.stop != e.stop))
      why << "times " << a.start << ".." << a.stop << " != " << e.start << ".." << e.stop;
    else if (a.syncPoint != e.sync)
      why << "sync point " << a.syncPoint;
    else if (a.discontinuity != e.discontinuity)
      why << "discontinuity " << a.discontinuity;
    else if (a.preroll != e.preroll)
      why << "preroll " << a.preroll;
    if (!why.str().empty()) return ::testing::AssertionFailure() << "sample " << i << ": " << why.str();
  }
  return ::testing::AssertionSuccess() << actual.size() << " samples match";
}

}  // namespace wintest
