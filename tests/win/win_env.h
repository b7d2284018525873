// What the Windows tests share: where scripts/wine-test put the recordings
// and the Linux host graph's reference output. COM references are held by the
// platform's CComRef.
#pragma once

#include <string>

#include "platform/dshow.h"

namespace wintest {

// VELKARO_WIN_DATA: the directory with <kind>.rec (kind: video, audio,
// multimedia, damaged) and ref/<case>/{index.jsonl,video.bin,audio.bin}.
std::string DataDir();
// VELKARO_MODULE_DIR: the directory with the two .ax modules.
std::string ModuleDir();
// The seek position (seconds) and rate the references were made with.
double SeekSeconds();
double Rate();
// The seek position (seconds) of the short recordings played in real time
// (play-<kind>.rec, references ref/play-<kind>[-seek]).
double PlaySeekSeconds();

std::string Recording(const std::string& kind);
std::wstring Wide(const std::string& s);

}  // namespace wintest
