// Setup data that a filter gives for its registration: the filter, its pins
// and their media types. AMOVIESETUP_PIN and AMOVIESETUP_MEDIATYPE are the
// mapper's REGFILTERPINS and REGPINTYPES, so setup data passes to
// IFilterMapper2 unchanged.
#pragma once

using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using PAMOVIESETUP_MEDIATYPE = REGPINTYPES*;
using LPAMOVIESETUP_MEDIATYPE = REGPINTYPES*;

using AMOVIESETUP_PIN = REGFILTERPINS;
using PAMOVIESETUP_PIN = REGFILTERPINS*;
using LPAMOVIESETUP_PIN = REGFILTERPINS*;

struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};
using PAMOVIESETUP_FILTER = AMOVIESETUP_FILTER*;
using LPAMOVIESETUP_FILTER = AMOVIESETUP_FILTER*;
