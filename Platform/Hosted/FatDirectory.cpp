// FAT directories: reading entries with their long names, finding names,
// making short names for long ones, and adding, changing and removing
// entries in an order that keeps the directory whole after every write.
#include <algorithm>
#include <cstring>
#include <set>

#include "Fat.h"

namespace Hosted::Fat {
namespace {

// Code page 850, 0x80 to 0xFF.
constexpr char16_t Oem850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The characters a short name made here may hold besides letters and digits.
constexpr std::u16string_view ShortSpecials = u"$%'-_@~`!(){}^#&";
// The characters no FAT name may hold at all.
constexpr std::u16string_view Forbidden = u"\"*/:<>?\\|";

bool ShortCharacter(CHAR16 C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') || ShortSpecials.find(C) != std::u16string_view::npos;
}

UINT16 Le16(const UINT8 *B) { return (UINT16)(B[0] | B[1] << 8); }
void Put16(UINT8 *B, UINT16 V) { B[0] = (UINT8)V, B[1] = (UINT8)(V >> 8); }

// Where the 13 characters of a long-name entry are.
constexpr UINT8 LongNameSlots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr UINT32 CharsPerLongEntry = 13;

bool IsLongEntry(const UINT8 *E) { return (E[11] & 0x3F) == AttrLongName; }
bool IsLabel(const UINT8 *E) { return !IsLongEntry(E) && (E[11] & AttrVolumeId) != 0; }

// --- Reading ------------------------------------------------------------------------

// Long-name entries come before their short entry, last part first (its
// number has bit 0x40). A run counts when every part is there in order and
// all checksums match the short entry; anything else is left out.
struct LongRun {
  bool Active = false;
  UINT8 Expected = 0, Checksum = 0;
  UINT32 First = 0;
  std::u16string Chars;

  void Start(const UINT8 *E, UINT32 Index) {
    UINT8 Count = E[0] & 0x1F;
    Active = Count >= 1 && Count <= 20;
    Expected = Count;
    Checksum = E[13];
    First = Index;
    Chars.assign((size_t)Count * CharsPerLongEntry, 0xFFFF);
    Take(E);
  }
  void Continue(const UINT8 *E) {
    if (!Active) return;
    if ((E[0] & 0x40) || (E[0] & 0x1F) != Expected - 1 || E[13] != Checksum) {
      Active = false;
      return;
    }
    Expected = E[0] & 0x1F;
    Take(E);
  }
  void Take(const UINT8 *E) {
    size_t Base = (size_t)(Expected - 1) * CharsPerLongEntry;
    for (UINT32 K = 0; K < CharsPerLongEntry; ++K) Chars[Base + K] = Le16(E + LongNameSlots[K]);
  }
  // The name for the short entry that ends the run, or empty.
  std::u16string Finish(const UINT8 *Short) {
    if (!Active || Expected != 1 || ShortNameChecksum(Short) != Checksum) return u"";
    size_t End = Chars.find(u'\0');
    std::u16string Name = Chars.substr(0, End);
    if (Name.empty() || Name.size() > MaxNameLength || Name.find(u'\xFFFF') != std::u16string::npos) return u"";
    return Name;
  }
};

void Parse(Node &Dir) {
  Dir.Parsed.clear();
  LongRun Run;
  UINT32 Count = (UINT32)(Dir.Entries.size() / EntrySize);
  for (UINT32 I = 0; I < Count; ++I) {
    const UINT8 *E = &Dir.Entries[(size_t)I * EntrySize];
    if (E[0] == 0) break;  // the end of the directory
    if (E[0] == DeletedMark) {
      Run.Active = false;
      continue;
    }
    if (IsLongEntry(E)) {
      if (E[0] & 0x40)
        Run.Start(E, I);
      else
        Run.Continue(E);
      continue;
    }
    DirEntry D;
    std::memcpy(D.Raw, E, EntrySize);
    D.Index = I;
    std::u16string Long = Run.Finish(E);
    D.HasLongName = !Long.empty();
    D.FirstIndex = D.HasLongName ? Run.First : I;
    D.Name = D.HasLongName ? Long : ShowShortName(E);
    Run.Active = false;
    Dir.Parsed.push_back(std::move(D));
  }
  Dir.ParsedKnown = true;
}

// The byte on the volume where entry Index of a directory is.
UINT64 EntryOffset(Node &Dir, UINT32 Index) {
  const Geometry &G = Dir.Owner->Layout();
  UINT64 Byte = (UINT64)Index * EntrySize;
  if (Dir.IsRoot() && G.Type != FatType::Fat32) return G.RootOffset + Byte;
  return Dir.Owner->ClusterOffset(Dir.Chain[Byte / G.ClusterSize]) + Byte % G.ClusterSize;
}

// Writes entries [First, First + Count) from the cache, a cluster at a time.
EFI_STATUS WriteRange(Node &Dir, UINT32 First, UINT32 Count) {
  UINT32 PerCluster = Dir.Owner->Layout().ClusterSize / EntrySize;
  while (Count > 0) {
    UINT32 Run = Dir.IsRoot() && Dir.Owner->Layout().Type != FatType::Fat32
                     ? Count
                     : std::min(Count, PerCluster - First % PerCluster);
    EFI_STATUS Status =
        Dir.Owner->Write(EntryOffset(Dir, First), &Dir.Entries[(size_t)First * EntrySize], (size_t)Run * EntrySize);
    if (EFI_ERROR(Status)) return Status;
    First += Run;
    Count -= Run;
  }
  return EFI_SUCCESS;
}

// --- Names ------------------------------------------------------------------------------

// A name that fits 8.3 as it is (one case in each part) needs no long name.
bool FitsShort(const std::u16string &Name, ShortName &Short, UINT8 &Case) {
  size_t Dot = Name.find(u'.');
  std::u16string Base = Name.substr(0, Dot), Ext = Dot == std::u16string::npos ? u"" : Name.substr(Dot + 1);
  if (Base.empty() || Base.size() > 8 || Ext.size() > 3 || Ext.find(u'.') != std::u16string::npos) return false;
  if (Dot != std::u16string::npos && Ext.empty()) return false;
  Case = 0;
  auto Part = [&](const std::u16string &P, UINT8 LowerBit, size_t At) {
    bool Upper = false, Lower = false;
    for (size_t I = 0; I < P.size(); ++I) {
      CHAR16 C = P[I];
      Upper |= C >= u'A' && C <= u'Z';
      Lower |= C >= u'a' && C <= u'z';
      CHAR16 U = C >= u'a' && C <= u'z' ? (CHAR16)(C - 0x20) : C;
      if (!ShortCharacter(U)) return false;
      Short[At + I] = (UINT8)U;
    }
    if (Upper && Lower) return false;
    if (Lower) Case |= LowerBit;
    return true;
  };
  Short.fill(' ');
  return Part(Base, LowerBase, 0) && Part(Ext, LowerExtension, 8);
}

// The short name for a long one: its characters made fit (upper case, the
// rest '_'), dots and blanks dropped, and a "~N" tail that no other entry
// of the directory has.
ShortName MakeShortName(const std::u16string &Name, const std::set<ShortName> &Taken) {
  size_t Dot = Name.rfind(u'.');
  if (Dot == 0) Dot = std::u16string::npos;  // a leading dot starts no extension
  auto Fit = [](const std::u16string &P, size_t Limit) {
    std::string Out;
    for (CHAR16 C : P) {
      if (Out.size() == Limit) break;
      if (C == u' ' || C == u'.') continue;
      CHAR16 U = C < 0x80 ? UpperCase(C) : C;
      Out += ShortCharacter(U) ? (char)U : '_';
    }
    return Out;
  };
  std::string Base = Fit(Name.substr(0, Dot), 8);
  std::string Ext = Dot == std::u16string::npos ? "" : Fit(Name.substr(Dot + 1), 3);
  if (Base.empty()) Base = "_";
  ShortName Short;
  for (UINT32 N = 1; N < 1000000; ++N) {
    std::string Tail = "~" + std::to_string(N);
    std::string Head = Base.substr(0, 8 - Tail.size()) + Tail;
    Short.fill(' ');
    std::memcpy(Short.data(), Head.data(), Head.size());
    std::memcpy(Short.data() + 8, Ext.data(), Ext.size());
    if (!Taken.count(Short)) break;
  }
  return Short;
}

void PutLongEntries(UINT8 *Out, const std::u16string &Name, UINT8 Checksum) {
  UINT32 Count = (UINT32)((Name.size() + CharsPerLongEntry - 1) / CharsPerLongEntry);
  for (UINT32 K = 0; K < Count; ++K) {
    UINT8 *E = Out + (size_t)K * EntrySize;
    UINT32 Part = Count - K;  // the last part comes first
    std::memset(E, 0, EntrySize);
    E[0] = (UINT8)(Part | (Part == Count ? 0x40 : 0));
    E[11] = AttrLongName;
    E[13] = Checksum;
    for (UINT32 S = 0; S < CharsPerLongEntry; ++S) {
      size_t At = (size_t)(Part - 1) * CharsPerLongEntry + S;
      Put16(E + LongNameSlots[S], At < Name.size() ? Name[At] : At == Name.size() ? 0 : 0xFFFF);
    }
  }
}

// --- Room for new entries -------------------------------------------------------------------

// Adds clusters to a directory: they are zeroed before the table links them.
EFI_STATUS Grow(Node &Dir, UINT32 Clusters) {
  Volume &V = *Dir.Owner;
  const Geometry &G = V.Layout();
  if (Dir.IsRoot() && G.Type != FatType::Fat32) return EFI_VOLUME_FULL;
  if (Dir.ChainBroken || Dir.Chain.empty()) return EFI_VOLUME_CORRUPTED;
  if (Dir.Entries.size() / EntrySize + (UINT64)Clusters * (G.ClusterSize / EntrySize) > MaxDirEntries)
    return EFI_VOLUME_FULL;
  std::vector<UINT32> New;
  EFI_STATUS Status = V.Allocate(Clusters, New);
  if (EFI_ERROR(Status)) return Status;
  for (UINT32 C : New) {
    Status = V.Zero(V.ClusterOffset(C), G.ClusterSize);
    if (EFI_ERROR(Status)) {
      V.Release(New);
      return Status;
    }
  }
  V.Link(Dir.Chain.back(), New.front());
  Status = V.CommitTable();
  if (EFI_ERROR(Status)) {
    V.EndChainAt(Dir.Chain.back());  // as it was, for the next commit to write
    V.Release(New);
    return Status;
  }
  Dir.Chain.insert(Dir.Chain.end(), New.begin(), New.end());
  Dir.Entries.resize(Dir.Entries.size() + (size_t)Clusters * G.ClusterSize, 0);
  return EFI_SUCCESS;
}

// Finds Count free entries in a row (deleted ones, or any past the end),
// growing the directory when there are not enough.
EFI_STATUS FindRoom(Node &Dir, UINT32 Count, UINT32 &First) {
  UINT32 Total = (UINT32)(Dir.Entries.size() / EntrySize);
  UINT32 End = Total;
  for (UINT32 I = 0; I < Total; ++I)
    if (Dir.Entries[(size_t)I * EntrySize] == 0) {
      End = I;
      break;
    }
  UINT32 Run = 0;
  for (UINT32 I = 0; I < Total; ++I) {
    bool Free = I >= End || Dir.Entries[(size_t)I * EntrySize] == DeletedMark;
    Run = Free ? Run + 1 : 0;
    if (Run == Count) {
      First = I + 1 - Count;
      break;
    }
  }
  if (Run < Count) {
    UINT32 ClusterEntries = Dir.Owner->Layout().ClusterSize / EntrySize;
    EFI_STATUS Status = Grow(Dir, (Count - Run + ClusterEntries - 1) / ClusterEntries);
    if (EFI_ERROR(Status)) return Status;
    First = Total - Run;
  }
  // Entries past the old end become visible: the one after ours must end
  // the directory again.
  UINT32 After = First + Count;
  Total = (UINT32)(Dir.Entries.size() / EntrySize);
  if (After > End && After < Total && Dir.Entries[(size_t)After * EntrySize] != 0) {
    std::memset(&Dir.Entries[(size_t)After * EntrySize], 0, EntrySize);
    return WriteRange(Dir, After, 1);
  }
  return EFI_SUCCESS;
}

void Changed(Node &Dir) { Dir.ParsedKnown = false; }

// A short entry rewritten with its name, case bits and kind as they were
// (a new size, cluster, time or attribute) parses as before: only its copy
// in the parsed list changes. Anything else is parsed again.
void Rewritten(Node &Dir, UINT32 Index, const UINT8 *Old, const UINT8 *New) {
  bool SameShape = std::memcmp(Old, New, 11) == 0 && Old[12] == New[12] && Old[0] != 0 && Old[0] != DeletedMark &&
                   !IsLongEntry(Old) && !IsLongEntry(New) && (Old[11] & AttrVolumeId) == (New[11] & AttrVolumeId);
  if (SameShape && Dir.ParsedKnown) {
    auto It = std::lower_bound(Dir.Parsed.begin(), Dir.Parsed.end(), Index,
                               [](const DirEntry &E, UINT32 At) { return E.Index < At; });
    if (It != Dir.Parsed.end() && It->Index == Index) {
      std::memcpy(It->Raw, New, EntrySize);
      return;
    }
  }
  Changed(Dir);
}

// An entry put into free slots (by AddEntry, which never leaves a gap before
// the end) parses as one more entry, unless it has no long name and a stray
// long-name entry just before it could claim it.
void Added(Node &Dir, const DirEntry &Entry) {
  const UINT8 *Before = Entry.FirstIndex > 0 ? &Dir.Entries[(size_t)(Entry.FirstIndex - 1) * EntrySize] : nullptr;
  bool Claimable = !Entry.HasLongName && Before != nullptr && Before[0] != DeletedMark && IsLongEntry(Before);
  bool Plain = Entry.Name.find_first_of(std::u16string_view(u"\0\xFFFF", 2)) == std::u16string::npos;
  if (!Dir.ParsedKnown || Claimable || !Plain) return Changed(Dir);
  auto It = std::lower_bound(Dir.Parsed.begin(), Dir.Parsed.end(), Entry.Index,
                             [](const DirEntry &E, UINT32 At) { return E.Index < At; });
  Dir.Parsed.insert(It, Entry);
}

// An entry marked deleted with its long-name entries leaves the others
// parsing as they did.
void Removed(Node &Dir, const DirEntry &Entry) {
  auto It = std::lower_bound(Dir.Parsed.begin(), Dir.Parsed.end(), Entry.Index,
                             [](const DirEntry &E, UINT32 At) { return E.Index < At; });
  if (!Dir.ParsedKnown || It == Dir.Parsed.end() || It->Index != Entry.Index || It->FirstIndex != Entry.FirstIndex)
    return Changed(Dir);
  Dir.Parsed.erase(It);
}

}  // namespace

// --- Entries ------------------------------------------------------------------------------------

UINT32 DirEntry::FirstCluster(FatType Type) const {
  UINT32 Low = Le16(Raw + 26);
  return Type == FatType::Fat32 ? (Low | (UINT32)Le16(Raw + 20) << 16) & 0x0FFFFFFF : Low;
}
void DirEntry::SetFirstCluster(FatType Type, UINT32 Cluster) {
  Put16(Raw + 26, (UINT16)Cluster);
  Put16(Raw + 20, Type == FatType::Fat32 ? (UINT16)(Cluster >> 16) : 0);
}
UINT32 DirEntry::FileSize() const { return Le16(Raw + 28) | (UINT32)Le16(Raw + 30) << 16; }
void DirEntry::SetFileSize(UINT32 Size) {
  Put16(Raw + 28, (UINT16)Size);
  Put16(Raw + 30, (UINT16)(Size >> 16));
}
bool DirEntry::IsDot() const { return Raw[0] == '.' && (Raw[1] == ' ' || (Raw[1] == '.' && Raw[2] == ' ')); }

// --- Characters and names ------------------------------------------------------------------------

CHAR16 FromOem(UINT8 C) { return C < 0x80 ? C : Oem850[C - 0x80]; }

// Upper case for the scripts FAT names mostly use: Latin, Greek, Cyrillic.
CHAR16 UpperCase(CHAR16 C) {
  if (C >= u'a' && C <= u'z') return (CHAR16)(C - 0x20);
  if (C < 0xE0) return C;
  if (C <= 0xFE) return C == 0xF7 ? C : (CHAR16)(C - 0x20);
  if (C == 0xFF) return 0x178;
  if (C >= 0x100 && C <= 0x17F) {
    if (C == 0x131) return u'I';
    if (C == 0x138 || C == 0x149 || C == 0x130 || C == 0x178) return C;
    if (C == 0x17F) return u'S';
    bool OddUpper = (C >= 0x139 && C <= 0x148) || (C >= 0x179 && C <= 0x17E);
    bool IsLower = OddUpper ? (C & 1) == 0 : (C & 1) == 1;
    return IsLower ? (CHAR16)(C - 1) : C;
  }
  if (C >= 0x3B1 && C <= 0x3C9) return C == 0x3C2 ? 0x3A3 : (CHAR16)(C - 0x20);
  if (C >= 0x430 && C <= 0x44F) return (CHAR16)(C - 0x20);
  if (C >= 0x450 && C <= 0x45F) return (CHAR16)(C - 0x50);
  return C;
}

CHAR16 LowerCase(CHAR16 C) {
  if (C >= u'A' && C <= u'Z') return (CHAR16)(C + 0x20);
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return (CHAR16)(C + 0x20);
  return C;
}

bool SameName(const std::u16string &A, const std::u16string &B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (UpperCase(A[I]) != UpperCase(B[I])) return false;
  return true;
}

UINT8 ShortNameChecksum(const UINT8 *Name) {
  UINT8 Sum = 0;
  for (int I = 0; I < 11; ++I) Sum = (UINT8)(((Sum & 1) << 7) + (Sum >> 1) + Name[I]);
  return Sum;
}

std::u16string ShowShortName(const UINT8 *Raw) {
  auto Part = [&](size_t From, size_t Length, bool Lower) {
    std::u16string Text;
    for (size_t I = From; I < From + Length; ++I) {
      CHAR16 C = I == 0 && Raw[0] == 0x05 ? (CHAR16)0xE5 : FromOem(Raw[I]);
      Text += Lower ? LowerCase(C) : C;
    }
    while (!Text.empty() && Text.back() == u' ') Text.pop_back();
    return Text;
  };
  std::u16string Base = Part(0, 8, Raw[12] & LowerBase), Ext = Part(8, 3, Raw[12] & LowerExtension);
  return Ext.empty() ? Base : Base + u"." + Ext;
}

std::u16string CleanName(const std::u16string &Name) {
  std::u16string N = Name;
  while (!N.empty() && (N.back() == u'.' || N.back() == u' ')) N.pop_back();
  if (N.empty() || N.size() > MaxNameLength) return u"";
  for (CHAR16 C : N)
    if (C < 0x20 || Forbidden.find(C) != std::u16string_view::npos) return u"";
  return N;
}

// --- Times ------------------------------------------------------------------------------------------

EFI_TIME ToEfiTime(UINT16 Date, UINT16 Time, UINT8 Tenths) {
  EFI_TIME T{};
  T.Year = (UINT16)(1980 + (Date >> 9));
  T.Month = (UINT8)std::clamp((Date >> 5) & 15, 1, 12);
  T.Day = (UINT8)std::clamp(Date & 31, 1, 31);
  T.Hour = (UINT8)std::min(Time >> 11, 23);
  T.Minute = (UINT8)std::min((Time >> 5) & 63, 59);
  T.Second = (UINT8)std::min((Time & 31) * 2, 58);
  if (Tenths < 200) {
    T.Second = (UINT8)(T.Second + Tenths / 100);
    T.Nanosecond = (UINT32)(Tenths % 100) * 10000000u;
  }
  T.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return T;
}

void FromEfiTime(const EFI_TIME &T, UINT16 &Date, UINT16 &Time, UINT8 &Tenths) {
  UINT32 Year = std::clamp<UINT32>(T.Year, 1980, 2107);
  Date = (UINT16)((Year - 1980) << 9 | (T.Month & 15) << 5 | (T.Day & 31));
  Time = (UINT16)((T.Hour & 31) << 11 | (T.Minute & 63) << 5 | (T.Second / 2));
  Tenths = (UINT8)((T.Second % 2) * 100 + T.Nanosecond / 10000000u % 100);
}

bool ValidTime(const EFI_TIME &T) {
  static const UINT8 Days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (T.Year < 1900 || T.Year > 9999 || T.Month < 1 || T.Month > 12 || T.Day < 1 || T.Day > Days[T.Month - 1])
    return false;
  bool Leap = (T.Year % 4 == 0 && T.Year % 100 != 0) || T.Year % 400 == 0;
  if (T.Month == 2 && T.Day == 29 && !Leap) return false;
  if (T.Hour > 23 || T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999) return false;
  if (T.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (T.TimeZone < -1440 || T.TimeZone > 1440)) return false;
  return (T.Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) == 0;
}

// FAT keeps local times: the firmware clock's time as it is.
EFI_TIME CurrentTime() {
  EFI_TIME T{};
  if (EFI_ERROR(RuntimeServices()->GetTime(&T, nullptr)) || !ValidTime(T)) T = ToEfiTime(0, 0, 0);
  return T;
}

// --- Directories --------------------------------------------------------------------------------------

EFI_STATUS LoadDirectory(Node &Dir) {
  if (Dir.EntriesKnown) {
    if (!Dir.ParsedKnown) Parse(Dir);
    return EFI_SUCCESS;
  }
  Volume &V = *Dir.Owner;
  const Geometry &G = V.Layout();
  EFI_STATUS Status;
  if (Dir.IsRoot() && G.Type != FatType::Fat32) {
    Dir.Entries.resize((size_t)G.RootEntries * EntrySize);
    Status = V.Read(G.RootOffset, Dir.Entries.data(), Dir.Entries.size());
  } else {
    if (Dir.FirstCluster() == 0) return EFI_VOLUME_CORRUPTED;
    V.ReadChain(Dir.FirstCluster(), Dir.Chain, Dir.ChainBroken);
    Dir.ChainKnown = true;
    // As far as the chain is sound, and no further than a directory may go.
    size_t Clusters = std::min<size_t>(Dir.Chain.size(), (size_t)MaxDirEntries * EntrySize / G.ClusterSize);
    if (Clusters < Dir.Chain.size()) {
      Dir.Chain.resize(Clusters);
      Dir.ChainBroken = true;
    }
    Dir.Entries.assign(Clusters * G.ClusterSize, 0);
    Status = Dir.Chain.empty() ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS;
    for (size_t I = 0; I < Clusters && !EFI_ERROR(Status);) {
      size_t Run = 1;  // clusters that follow one another are read at once
      while (I + Run < Clusters && Dir.Chain[I + Run] == Dir.Chain[I] + Run) ++Run;
      Status = V.Read(V.ClusterOffset(Dir.Chain[I]), &Dir.Entries[I * G.ClusterSize], Run * G.ClusterSize);
      I += Run;
    }
  }
  if (EFI_ERROR(Status)) {
    Dir.Entries.clear();
    return Status;
  }
  Dir.EntriesKnown = true;
  Parse(Dir);
  return EFI_SUCCESS;
}

EFI_STATUS ListEntries(Node &Dir, std::vector<DirEntry> &Entries) {
  EFI_STATUS Status = LoadDirectory(Dir);
  if (EFI_ERROR(Status)) return Status;
  Entries.clear();
  for (const DirEntry &E : Dir.Parsed)
    if (!IsLabel(E.Raw) && !E.IsDot()) Entries.push_back(E);
  return EFI_SUCCESS;
}

EFI_STATUS EntryAt(Node &Dir, UINT32 Index, DirEntry &Entry, UINT32 &Next) {
  EFI_STATUS Status = LoadDirectory(Dir);
  if (EFI_ERROR(Status)) return Status;
  for (const DirEntry &E : Dir.Parsed) {
    if (E.Index < Index || IsLabel(E.Raw)) continue;
    Entry = E;
    Next = E.Index + 1;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Lookup(Node &Dir, const std::u16string &Name, DirEntry &Entry) {
  EFI_STATUS Status = LoadDirectory(Dir);
  if (EFI_ERROR(Status)) return Status;
  for (const DirEntry &E : Dir.Parsed) {
    if (IsLabel(E.Raw) || E.IsDot()) continue;
    if (SameName(E.Name, Name) || (E.HasLongName && SameName(ShowShortName(E.Raw), Name))) {
      Entry = E;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS AddEntry(Node &Dir, const std::u16string &Name, const UINT8 *Template, DirEntry &Entry) {
  EFI_STATUS Status = LoadDirectory(Dir);
  if (EFI_ERROR(Status)) return Status;
  if (Dir.ChainBroken) return EFI_VOLUME_CORRUPTED;
  Status = Dir.Owner->MarkDirty();
  if (EFI_ERROR(Status)) return Status;
  UINT8 Short[EntrySize];
  std::memcpy(Short, Template, EntrySize);
  ShortName Fitted;
  UINT8 Case = 0;
  bool NeedsLong = !FitsShort(Name, Fitted, Case);
  if (NeedsLong) {
    std::set<ShortName> Taken;
    for (const DirEntry &E : Dir.Parsed) {
      ShortName S;
      std::memcpy(S.data(), E.Raw, S.size());
      Taken.insert(S);
    }
    Fitted = MakeShortName(Name, Taken);
    Case = 0;
  }
  std::memcpy(Short, Fitted.data(), Fitted.size());
  Short[12] = Case;
  UINT32 Longs = NeedsLong ? (UINT32)((Name.size() + CharsPerLongEntry - 1) / CharsPerLongEntry) : 0;
  UINT32 First = 0;
  Status = FindRoom(Dir, Longs + 1, First);
  if (EFI_ERROR(Status)) return Status;
  // The long-name entries first: without the short entry they are nothing.
  if (Longs > 0) PutLongEntries(&Dir.Entries[(size_t)First * EntrySize], Name, ShortNameChecksum(Short));
  std::memcpy(&Dir.Entries[(size_t)(First + Longs) * EntrySize], Short, EntrySize);
  std::memcpy(Entry.Raw, Short, EntrySize);
  Entry.Index = First + Longs;
  Entry.FirstIndex = First;
  Entry.HasLongName = NeedsLong;
  Entry.Name = NeedsLong ? Name : ShowShortName(Short);
  Added(Dir, Entry);
  Status = Longs > 0 ? WriteRange(Dir, First, Longs) : EFI_SUCCESS;
  if (!EFI_ERROR(Status)) Status = WriteRange(Dir, First + Longs, 1);
  return Status;
}

EFI_STATUS UpdateEntry(Node &Dir, const DirEntry &Entry) {
  EFI_STATUS Status = LoadDirectory(Dir);
  if (EFI_ERROR(Status)) return Status;
  return WriteRawEntry(Dir, Entry.Index, Entry.Raw);
}

EFI_STATUS RemoveEntry(Node &Dir, const DirEntry &Entry) {
  EFI_STATUS Status = LoadDirectory(Dir);
  if (EFI_ERROR(Status)) return Status;
  size_t Total = Dir.Entries.size() / EntrySize;
  if (Entry.Index >= Total || Entry.FirstIndex > Entry.Index) return EFI_VOLUME_CORRUPTED;
  Status = Dir.Owner->MarkDirty();
  if (EFI_ERROR(Status)) return Status;
  // Long-name entries first, so that no short entry is left with half a name.
  for (UINT32 I = Entry.FirstIndex; I <= Entry.Index; ++I) Dir.Entries[(size_t)I * EntrySize] = DeletedMark;
  Removed(Dir, Entry);
  if (Entry.Index > Entry.FirstIndex) Status = WriteRange(Dir, Entry.FirstIndex, Entry.Index - Entry.FirstIndex);
  return EFI_ERROR(Status) ? Status : WriteRange(Dir, Entry.Index, 1);
}

bool IsEmptyDirectory(Node &Dir, EFI_STATUS &Status) {
  std::vector<DirEntry> Entries;
  Status = ListEntries(Dir, Entries);
  return !EFI_ERROR(Status) && Entries.empty();
}

bool FindLabelEntry(Node &Root, UINT32 &Index) {
  if (EFI_ERROR(LoadDirectory(Root))) return false;
  for (const DirEntry &E : Root.Parsed)
    if (IsLabel(E.Raw) && E.Raw[11] == AttrVolumeId) {
      Index = E.Index;
      return true;
    }
  return false;
}

EFI_STATUS WriteRawEntry(Node &Dir, UINT32 Index, const UINT8 *Raw) {
  if ((size_t)Index >= Dir.Entries.size() / EntrySize) return EFI_VOLUME_CORRUPTED;
  EFI_STATUS Status = Dir.Owner->MarkDirty();
  if (EFI_ERROR(Status)) return Status;
  UINT8 *At = &Dir.Entries[(size_t)Index * EntrySize];
  Rewritten(Dir, Index, At, Raw);
  std::memcpy(At, Raw, EntrySize);
  return WriteRange(Dir, Index, 1);
}

EFI_STATUS AddRawEntry(Node &Dir, const UINT8 *Raw) {
  EFI_STATUS Status = LoadDirectory(Dir);
  if (EFI_ERROR(Status)) return Status;
  Status = Dir.Owner->MarkDirty();
  if (EFI_ERROR(Status)) return Status;
  UINT32 First = 0;
  Status = FindRoom(Dir, 1, First);
  if (EFI_ERROR(Status)) return Status;
  return WriteRawEntry(Dir, First, Raw);
}

}  // namespace Hosted::Fat
