// Marked printing, numbered messages and language choice.
#include <Library/Support/Globals.h>
#include <Library/Support/Located.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>

namespace {

// Message buffers: 16,000 bytes each, so a message is cut at 7,999 characters.
constexpr UINTN MarkedBufferBytes = 16000;
// Counts characters, not bytes, with one kept for the terminator.
constexpr UINTN ConsolePrintCharacters = 16001;

// Static storage zeroes both caches, so their first use goes to the firmware.
ProtocolCache HiiStringCache;
ProtocolCache HiiDatabaseCache;

EFI_HII_STRING_PROTOCOL *HiiString() {
  return static_cast<EFI_HII_STRING_PROTOCOL *>(LocateCached(&gEfiHiiStringProtocolGuid, &HiiStringCache));
}

EFI_HII_DATABASE_PROTOCOL *HiiDatabase() {
  return static_cast<EFI_HII_DATABASE_PROTOCOL *>(LocateCached(&gEfiHiiDatabaseProtocolGuid, &HiiDatabaseCache));
}

// Reads a variable of at most Limit bytes into a new buffer; null when it
// does not exist or is longer.
CHAR8 *ReadAsciiVariable(const CHAR16 *Name, EFI_GUID *Guid, UINTN Limit) {
  // Asking with size zero makes the firmware report the needed size through EFI_BUFFER_TOO_SMALL.
  // Any other status means there is no value to fetch.
  UINTN Size = 0;
  if (gRT->GetVariable(const_cast<CHAR16 *>(Name), Guid, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      Size > Limit)
    return nullptr;
  // Variable data need not carry a terminator, so one byte more than its size is allocated for it.
  auto *Value = static_cast<CHAR8 *>(AllocateZeroPool(Size + 1));
  if (Value == nullptr) return nullptr;
  if (gRT->GetVariable(const_cast<CHAR16 *>(Name), Guid, nullptr, &Size, Value) != EFI_SUCCESS) {
    FreePool(Value);
    return nullptr;
  }
  Value[Size] = 0;
  return Value;
}

// Keeps the background bits of the saved attribute and replaces only the foreground. With Saved
// 0x17, marker E gives 0x10 | 0x0E = 0x1E, while N falls to the default and restores 0x17 whole.
UINT32 AttributeFor(CHAR16 Marker, UINT32 Saved) {
  UINT32 Background = Saved & 0x70;
  switch (Marker) {
    case u'H': return Background | EFI_WHITE;
    case u'E': return Background | EFI_YELLOW;
    case u'B': return Background | EFI_LIGHTBLUE;
    case u'V': return Background | EFI_LIGHTGREEN;
    default: return Saved;
  }
}

bool IsMarker(CHAR16 C) { return C == u'H' || C == u'E' || C == u'B' || C == u'V' || C == u'N'; }

}  // namespace

CHAR8 *PlatformLanguage() {
  // A language tag list is short; anything longer is not one.
  return ReadAsciiVariable(u"PlatformLang", &gEfiGlobalVariableGuid, 256);
}

EFI_STATUS WriteTextToStdOut(const CHAR16 *Text, UINTN Length) {
  if (Length == 0) return EFI_SUCCESS;
  // Both shell protocols are needed: one does the writing, the other supplies the output handle.
  if (gShell == nullptr || gShellParameters == nullptr) return EFI_UNSUPPORTED;
  UINTN Size = Length * sizeof(CHAR16);
  return gShell->WriteFile(gShellParameters->StdOut, &Size, const_cast<CHAR16 *>(Text));
}

// Null text counts as length zero and so succeeds without writing.
EFI_STATUS WriteToStdOut(const CHAR16 *Text) { return WriteTextToStdOut(Text, Text ? StrLen(Text) : 0); }

// Works in one pass and never rescans what it inserted, so replacing "%N" by "%%N" ends even
// though the result contains "%N" again. When room runs out, Destination still holds a terminated
// prefix, which PrintMarkedArgs goes on to use.
EFI_STATUS ReplaceText(CHAR16 *Destination, UINTN Capacity, const CHAR16 *Source, const CHAR16 *Find,
                       const CHAR16 *Replace) {
  if (Destination == nullptr || Source == nullptr || Find == nullptr || Replace == nullptr || Capacity == 0 ||
      *Find == 0)
    return EFI_INVALID_PARAMETER;
  UINTN FindLength = StrLen(Find);
  UINTN ReplaceLength = StrLen(Replace);
  UINTN Out = 0;
  for (const CHAR16 *P = Source; *P != 0;) {
    if (StrnCmp(P, Find, FindLength) == 0) {
      // The comparison keeps one character for the terminator: with Capacity 8 and Out 5, a
      // replacement of 2 fits and one of 3 is refused.
      if (Out + ReplaceLength >= Capacity) {
        Destination[Out] = 0;
        return EFI_BUFFER_TOO_SMALL;
      }
      CopyMem(Destination + Out, Replace, ReplaceLength * sizeof(CHAR16));
      Out += ReplaceLength;
      P += FindLength;
    } else {
      if (Out + 1 >= Capacity) {
        Destination[Out] = 0;
        return EFI_BUFFER_TOO_SMALL;
      }
      Destination[Out++] = *P++;
    }
  }
  Destination[Out] = 0;
  return EFI_SUCCESS;
}

// Runs in three stages: double the colour markers, format, then walk the result and write it piece
// by piece. Two pool buffers take turns as source and destination. Because markup is read last,
// markers inside formatted arguments take effect as well.
EFI_STATUS PrintMarkedArgs(INT32 Column, INT32 Row, const CHAR16 *Format, const FormatArgs &Args) {
  if (Format == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINTN Capacity = MarkedBufferBytes / sizeof(CHAR16);
  PoolPtr<CHAR16> First(static_cast<CHAR16 *>(AllocateZeroPool(MarkedBufferBytes)));
  PoolPtr<CHAR16> Second(static_cast<CHAR16 *>(AllocateZeroPool(MarkedBufferBytes)));
  if (!First || !Second) return EFI_OUT_OF_RESOURCES;
  // Taken before any colour change, because both the N marker and the final restore depend on it.
  UINT32 Saved = (UINT32)gST->ConOut->Mode->Attribute;

  // Double the markers so they pass through the format engine unchanged.
  static const CHAR16 *const Markers[][2] = {
      {u"%N", u"%%N"}, {u"%E", u"%%E"}, {u"%H", u"%%H"}, {u"%B", u"%%B"}, {u"%V", u"%%V"}};
  CHAR16 *From = First.Get();
  CHAR16 *To = Second.Get();
  EFI_STATUS Status = StrCpyBounded(From, Capacity, Format);
  for (const auto &Marker : Markers) {
    if (EFI_ERROR(Status)) break;
    Status = ReplaceText(To, Capacity, From, Marker[0], Marker[1]);
    // The swap is made even when ReplaceText ran out of room, so From holds the cut but terminated
    // text. The next turn then leaves the loop, and the message is printed shortened instead of
    // being lost.
    CHAR16 *Swap = From;
    From = To;
    To = Swap;
  }
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return Status;
  // The marker-doubled format is in From; format it into the other buffer.
  FormatToBufferArgs(To, MarkedBufferBytes, From, Args);
  const CHAR16 *Text = To;

  Status = EFI_SUCCESS;
  if (Column != -1 && Row != -1) Status = gST->ConOut->SetCursorPosition(gST->ConOut, (UINTN)Column, (UINTN)Row);

  // Markup is read after formatting: text between markers goes to standard
  // output; a '^' right before a '%' makes that '%' literal and is dropped.
  const CHAR16 *Start = Text;
  const CHAR16 *P = Text;
  while (*P != 0) {
    if (*P != u'%') {
      ++P;
      continue;
    }
    // The first test keeps P[-1] inside the buffer. For "50^%N" this writes "50", then "%", and
    // the N follows as ordinary text. The '^' cannot lie before Start, which follows a '%' or a
    // marker letter, so the length minus one does not wrap.
    bool Escaped = P > Text && P[-1] == u'^';
    Status = WriteTextToStdOut(Start, (UINTN)(P - Start) - (Escaped ? 1 : 0));
    if (EFI_ERROR(Status)) break;
    if (Escaped) {
      Status = WriteTextToStdOut(u"%", 1);
      P += 1;
    } else if (IsMarker(P[1])) {
      // The text before the marker has already been written, so the new colour applies only to
      // what follows.
      gST->ConOut->SetAttribute(gST->ConOut, AttributeFor(P[1], Saved));
      P += 2;
    } else {
      // A '%' before any other character, or at the very end of the text, is printed as it is.
      Status = WriteTextToStdOut(u"%", 1);
      P += 1;
    }
    Start = P;
    if (EFI_ERROR(Status)) break;
  }
  if (!EFI_ERROR(Status)) Status = WriteTextToStdOut(Start, (UINTN)(P - Start));
  // Reached after a failed write too, so a broken print does not leave the console coloured.
  gST->ConOut->SetAttribute(gST->ConOut, Saved);
  return Status;
}

// The fetched message is itself the format string, so its placeholders must agree with the packed
// arguments. A message that cannot be fetched, for whatever reason, is reported as
// EFI_DEVICE_ERROR.
EFI_STATUS PrintMessageArgs(INT32 Column, INT32 Row, const CHAR8 *Language, EFI_STRING_ID Token,
                            EFI_HII_HANDLE Package, const FormatArgs &Args) {
  PoolPtr<CHAR16> Message(GetMessageString(Package, Token, Language));
  if (!Message) return EFI_DEVICE_ERROR;
  return PrintMarkedArgs(Column, Row, Message.Get(), Args);
}

// Bypasses both the markup pass and the shell's standard output, so it needs no shell protocol.
// Zero is returned for failure as well as for empty text.
UINTN ConsolePrintArgs(const CHAR16 *Format, const FormatArgs &Args) {
  PoolPtr<CHAR16> Buffer(AllocateArray<CHAR16>(ConsolePrintCharacters));
  if (!Buffer) return 0;
  UINTN Count = FormatToBufferArgs(Buffer.Get(), ConsolePrintCharacters * sizeof(CHAR16), Format, Args);
  if (gST->ConOut->OutputString(gST->ConOut, Buffer.Get()) != EFI_SUCCESS) return 0;
  return Count;
}

// Candidates are tried strictly in order: a shortened match for an earlier one wins over an exact
// match for a later one. Null can also mean that the result could not be allocated.
CHAR8 *PickBestLanguage(const CHAR8 *Supported, bool Iso639, std::initializer_list<const CHAR8 *> Candidates) {
  if (Supported == nullptr) return nullptr;
  for (const CHAR8 *Candidate : Candidates) {
    if (Candidate == nullptr || *Candidate == 0) continue;
    if (Iso639) {
      if (AsciiStrLen(Candidate) < 3) continue;
      // Supported is a run of three-letter codes without separators, hence the step of 3: in
      // "engfra", "fra" is found at offset 3. Only the candidate's first three letters are
      // compared.
      for (const CHAR8 *S = Supported; AsciiStrLen(S) >= 3; S += 3)
        if (AsciiStrnCmp(S, Candidate, 3) == 0) {
          CHAR8 *Result = AllocateArray<CHAR8>(4);
          if (Result != nullptr) CopyMem(Result, S, 3);
          return Result;
        }
      continue;
    }
    // RFC 4646: the candidate up to its first ';', shortened at its last '-'
    // until some supported entry begins with it.
    UINTN Length = 0;
    while (Candidate[Length] != 0 && Candidate[Length] != ';') ++Length;
    // Each round searches the whole supported list before the candidate is shortened. For "en-US"
    // against "fr;en-GB", five characters match nothing; cut to "en", the candidate matches
    // "en-GB".
    while (Length != 0) {
      for (const CHAR8 *S = Supported; *S != 0;) {
        UINTN EntryLength = 0;
        while (S[EntryLength] != 0 && S[EntryLength] != ';') ++EntryLength;
        // The length test keeps the comparison from running past this entry into the next one.
        if (EntryLength >= Length && AsciiStrnCmp(S, Candidate, Length) == 0) {
          CHAR8 *Result = AllocateArray<CHAR8>(EntryLength + 1);
          // Copies the whole supported entry, not the matched prefix, so the caller gets a tag
          // that the list really contains. The zeroed array supplies the terminator.
          if (Result != nullptr) CopyMem(Result, S, EntryLength);
          return Result;
        }
        S += EntryLength;
        if (*S == ';') ++S;
      }
      while (Length != 0 && Candidate[Length - 1] != '-') --Length;
      // "zh-Hans-CN" goes from 10 characters to 8 at its last '-', and then to 7. A tag without
      // '-' reaches zero, which ends the search for this candidate.
      if (Length != 0) --Length;  // drop the '-' itself
    }
  }
  return nullptr;
}

// The language list and the string are each fetched in two calls, first for the size and then for
// the data. The PoolPtr owners free the intermediate buffers on every return.
CHAR16 *GetMessageString(EFI_HII_HANDLE Package, EFI_STRING_ID Token, const CHAR8 *Language) {
  EFI_HII_STRING_PROTOCOL *Hii = HiiString();
  if (Hii == nullptr || Package == nullptr) return nullptr;
  UINTN Size = 0;
  if (Hii->GetLanguages(Hii, Package, nullptr, &Size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  PoolPtr<CHAR8> Languages(static_cast<CHAR8 *>(AllocateZeroPool(Size + 1)));
  if (!Languages || Hii->GetLanguages(Hii, Package, Languages.Get(), &Size) != EFI_SUCCESS) return nullptr;
  PoolPtr<CHAR8> Platform(PlatformLanguage());
  // The package's own list is the last candidate, so its first language serves when neither the
  // requested nor the platform language matches.
  PoolPtr<CHAR8> Best(PickBestLanguage(Languages.Get(), false, {Language, Platform.Get(), Languages.Get()}));
  if (!Best) return nullptr;
  UINTN StringSize = 0;
  if (Hii->GetString(Hii, Best.Get(), Package, Token, nullptr, &StringSize, nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  PoolPtr<CHAR16> Text(static_cast<CHAR16 *>(AllocateZeroPool(StringSize + sizeof(CHAR16))));
  if (!Text || Hii->GetString(Hii, Best.Get(), Package, Token, Text.Get(), &StringSize, nullptr) != EFI_SUCCESS)
    return nullptr;
  // Ownership passes to the caller, who must free the text.
  return Text.Release();
}

EFI_HII_HANDLE AddMessagePackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle,
                                  std::initializer_list<const UINT8 *> Blobs) {
  EFI_HII_DATABASE_PROTOCOL *Database = HiiDatabase();
  if (Database == nullptr || PackageListGuid == nullptr) return nullptr;
  auto BlobLength = [](const UINT8 *Blob) {
    // Copied bytewise because a blob need not be aligned for a 32-bit read.
    UINT32 Length;
    CopyMem(&Length, Blob, sizeof(Length));
    return Length;
  };
  // The length at the start of a blob counts its own 4 bytes, which do not go into the list. Blobs
  // of 104 and 54 bytes add 100 + 50 = 150.
  UINTN Sum = 0;
  for (const UINT8 *Blob : Blobs)
    if (Blob != nullptr && BlobLength(Blob) >= 4) Sum += BlobLength(Blob) - 4;
  if (Sum == 0) return nullptr;
  // The last term is room for the end package: a sum of 150 gives 20 + 150 + 4 = 174 bytes.
  UINTN Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + Sum + sizeof(EFI_HII_PACKAGE_HEADER);
  PoolPtr<UINT8> List(static_cast<UINT8 *>(AllocateZeroPool(Total)));
  if (!List) return nullptr;
  EFI_HII_PACKAGE_LIST_HEADER Header;
  Header.PackageListGuid = *PackageListGuid;
  Header.PackageLength = (UINT32)Total;
  CopyMem(List.Get(), &Header, sizeof(Header));
  UINT8 *Out = List.Get() + sizeof(Header);
  for (const UINT8 *Blob : Blobs) {
    // Must skip exactly the blobs that the summing loop skipped, or the copies would no longer fit
    // Total.
    if (Blob == nullptr || BlobLength(Blob) < 4) continue;
    CopyMem(Out, Blob + 4, BlobLength(Blob) - 4);
    Out += BlobLength(Blob) - 4;
  }
  static const UINT8 EndPackage[4] = {0x04, 0x00, 0x00, 0xDF};
  CopyMem(Out, EndPackage, sizeof(EndPackage));
  EFI_HII_HANDLE Handle = nullptr;
  if (Database->NewPackageList(Database, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.Get()), DeviceHandle,
                               &Handle) != EFI_SUCCESS)
    return nullptr;
  return Handle;
}

void RemoveMessagePackages(EFI_HII_HANDLE Handle) {
  EFI_HII_DATABASE_PROTOCOL *Database = HiiDatabase();
  if (Database != nullptr && Handle != nullptr) Database->RemovePackageList(Database, Handle);
}
