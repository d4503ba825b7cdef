// The command registry, dispatch and collation choice.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Messages.h>
#include <Library/Support/ShellLib.h>

// Built-in commands and aliases live in two sorted lists filled by the register functions, and
// dispatch looks a word up there before it searches the handles for a dynamic command. Name
// comparisons go through StriColl, which has the shared Collation instance selected on first use
// and folds ASCII letters when there is none. Records own copies of their names.
// FreeCommandRegistry releases both lists and resets the shared state, so a record pointer must
// not outlive that call.
LIST_ENTRY CommandList = {&CommandList, &CommandList};
LIST_ENTRY BuiltinAliasList = {&BuiltinAliasList, &BuiltinAliasList};
CHAR16 *ProfilesText;
EFI_UNICODE_COLLATION_PROTOCOL *Collation;

namespace {

// Set before the one automatic attempt, so a system without collation does not repeat the handle
// search at every comparison.
bool CollationTried;

EFI_UNICODE_COLLATION_PROTOCOL *CurrentCollation() {
  if (Collation == nullptr && !CollationTried) {
    CollationTried = true;
    SelectCollation();
  }
  return Collation;
}

// Inserts at the head, then moves the record towards the tail past every
// entry whose key sorts before it, so the list stays in ascending order.
template <class Record>
void InsertSorted(LIST_ENTRY *Head, Record *New, const CHAR16 *(*Key)(Record *)) {
  // The new record trades places with each entry that sorts before it: adding cp to cat, dir gives
  // cp, cat, dir, then cat, cp, dir, where dir ends the walk. The early stop relies on the list
  // being in ascending order already.
  InsertHeadList(Head, &New->Link);
  for (LIST_ENTRY *Node = New->Link.ForwardLink; Node != Head;) {
    Record *Other = ContainerOf(Node, Record, Link);
    INTN Order = StriColl(Key(New), Key(Other));
    if (Order > 0) {
      // Read before the swap: afterwards Node links forward to New, and the walk would compare New
      // with itself.
      LIST_ENTRY *After = Node->ForwardLink;
      SwapListEntries(&New->Link, Node);
      Node = After;
    } else if (Order == 0) {
      // An equal key is stepped over without a swap, so the newer record stays in front of the
      // older one.
      Node = Node->ForwardLink;
    } else {
      break;
    }
  }
}

const CHAR16 *CommandKey(CommandEntry *E) { return E->Name; }
const CHAR16 *AliasKey(BuiltinAlias *A) { return A->Alias; }

}  // namespace

// An instance already chosen is kept, so a changed platform language has no effect until
// FreeCommandRegistry clears Collation.
EFI_STATUS SelectCollation() {
  if (Collation != nullptr) return EFI_SUCCESS;
  PoolPtr<CHAR8> Language(PlatformLanguage());
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiUnicodeCollation2ProtocolGuid, nullptr, &Count, &Handles) !=
      EFI_SUCCESS)
    return EFI_UNSUPPORTED;
  PoolPtr<EFI_HANDLE> Owner(Handles);
  for (UINTN I = 0; I < Count; ++I) {
    void *Interface = nullptr;
    if (gBS->OpenProtocol(Handles[I], &gEfiUnicodeCollation2ProtocolGuid, &Interface, gImageHandle, nullptr,
                          EFI_OPEN_PROTOCOL_GET_PROTOCOL) != EFI_SUCCESS)
      continue;
    auto *Instance = static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
    // The first instance that opens is the fallback. A later one replaces it only when it supports
    // the platform language, and that ends the search.
    if (Collation == nullptr) Collation = Instance;
    if (Language) {
      PoolPtr<CHAR8> Match(PickBestLanguage(Instance->SupportedLanguages, false, {Language.Get()}));
      if (Match) {
        Collation = Instance;
        break;
      }
    }
  }
  return Collation != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

INTN StriColl(const CHAR16 *A, const CHAR16 *B) {
  if (EFI_UNICODE_COLLATION_PROTOCOL *C = CurrentCollation())
    return C->StriColl(C, const_cast<CHAR16 *>(A), const_cast<CHAR16 *>(B));
  return StrCmpNoCaseAscii(A, B);
}

bool MetaiMatch(const CHAR16 *Text, const CHAR16 *Pattern) {
  if (EFI_UNICODE_COLLATION_PROTOCOL *C = CurrentCollation())
    return C->MetaiMatch(C, const_cast<CHAR16 *>(Text), const_cast<CHAR16 *>(Pattern));
  // Without a collation instance the pattern is compared as plain text, so * and ? stand for
  // themselves.
  return StrCmpNoCaseAscii(Text, Pattern) == 0;
}

void StrLwr(CHAR16 *Text) {
  if (EFI_UNICODE_COLLATION_PROTOCOL *C = CurrentCollation()) return C->StrLwr(C, Text);
  for (; *Text != 0; ++Text)
    if (*Text >= u'A' && *Text <= u'Z') *Text = (CHAR16)(*Text - u'A' + u'a');
}

void StrUpr(CHAR16 *Text) {
  if (EFI_UNICODE_COLLATION_PROTOCOL *C = CurrentCollation()) return C->StrUpr(C, Text);
  for (; *Text != 0; ++Text) *Text = CharToUpper(*Text);
}

// Searches the handles afresh at each call. The returned protocol belongs to the image that
// installed it; only the handle buffer is freed here.
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *FindDynamicCommand(const CHAR16 *Word) {
  if (Word == nullptr) return nullptr;
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (gBS->LocateHandleBuffer(ByProtocol, &gEfiShellDynamicCommandProtocolGuid, nullptr, &Count, &Handles) !=
      EFI_SUCCESS)
    return nullptr;
  PoolPtr<EFI_HANDLE> Owner(Handles);
  for (UINTN I = 0; I < Count; ++I) {
    void *Interface = nullptr;
    if (gBS->HandleProtocol(Handles[I], &gEfiShellDynamicCommandProtocolGuid, &Interface) != EFI_SUCCESS) continue;
    auto *Command = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Interface);
    if (Command->CommandName != nullptr && StriColl(Word, Command->CommandName) == 0) return Command;
  }
  return nullptr;
}

CommandEntry *FindCommandEntry(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  for (CommandEntry *E : RECORDS(&CommandList, CommandEntry, Link))
    if (StriColl(E->Name, Name) == 0) return E;
  return nullptr;
}

bool IsCommandRegistered(const CHAR16 *Word) {
  return FindCommandEntry(Word) != nullptr || FindDynamicCommand(Word) != nullptr;
}

EFI_STATUS RegisterBuiltinCommand(const CHAR16 *Name, CommandHandler Handler, ManualNameFunction ManualName,
                                  UINT32, const CHAR16 *Profile, BOOLEAN MayChangeLastError,
                                  EFI_HII_HANDLE StringPackage, EFI_STRING_ID HelpToken) {
  if (Name == nullptr || Handler == nullptr) return EFI_INVALID_PARAMETER;
  if (IsCommandRegistered(Name)) return EFI_ALREADY_STARTED;
  PoolPtr<CommandEntry> Entry(static_cast<CommandEntry *>(AllocateZeroPool(sizeof(CommandEntry))));
  if (!Entry) return EFI_OUT_OF_RESOURCES;
  Entry->Name = StrDup(Name);
  if (Entry->Name == nullptr) return EFI_OUT_OF_RESOURCES;
  Entry->Handler = Handler;
  Entry->ManualName = ManualName;
  Entry->MayChangeLastError = MayChangeLastError;
  Entry->StringPackage = StringPackage;
  Entry->HelpToken = HelpToken;
  if (Profile != nullptr && *Profile != 0) {
    CHAR16 *Updated = nullptr;
    if (ProfilesText == nullptr) Updated = FormatNew(u";%s;", Profile);
    else if (StrStr(ProfilesText, Profile) == nullptr) Updated = FormatAppend(ProfilesText, u"%s;", Profile);
    // Updated is null both when the profile is already listed and when memory ran out; the second
    // branch searches again to tell the two apart.
    if (Updated != nullptr) {
      FreePool(ProfilesText);
      ProfilesText = Updated;
    } else if (ProfilesText == nullptr || StrStr(ProfilesText, Profile) == nullptr) {
      // Entry frees only the record itself, so the copy of the name has to be released by hand.
      FreePool(Entry->Name);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  InsertSorted(&CommandList, Entry.Release(), CommandKey);
  return EFI_SUCCESS;
}

EFI_STATUS RegisterBuiltinAlias(const CHAR16 *Command, const CHAR16 *Alias) {
  if (Command == nullptr || Alias == nullptr) return EFI_INVALID_PARAMETER;
  PoolPtr<BuiltinAlias> Record(static_cast<BuiltinAlias *>(AllocateZeroPool(sizeof(BuiltinAlias))));
  if (!Record) return EFI_OUT_OF_RESOURCES;
  // Each copy keeps its own owner until both exist, so a failure of either one frees everything.
  PoolPtr<CHAR16> CommandCopy(StrDup(Command));
  PoolPtr<CHAR16> AliasCopy(StrDup(Alias));
  if (!CommandCopy || !AliasCopy) return EFI_OUT_OF_RESOURCES;
  Record->Command = CommandCopy.Release();
  Record->Alias = AliasCopy.Release();
  InsertSorted(&BuiltinAliasList, Record.Release(), AliasKey);
  return EFI_SUCCESS;
}

bool IsBuiltinAliasWord(const CHAR16 *Word) {
  if (Word == nullptr) return false;
  for (BuiltinAlias *A : RECORDS(&BuiltinAliasList, BuiltinAlias, Link))
    if (StriColl(A->Command, Word) == 0 || StriColl(A->Alias, Word) == 0) return true;
  return false;
}

void FreeCommandRegistry() {
  // Each pass frees the record it stands on, so RECORDS has to fetch the next link beforehand.
  for (CommandEntry *E : RECORDS(&CommandList, CommandEntry, Link)) {
    RemoveEntryList(&E->Link);
    FreePool(E->Name);
    FreePool(E);
  }
  for (BuiltinAlias *A : RECORDS(&BuiltinAliasList, BuiltinAlias, Link)) {
    RemoveEntryList(&A->Link);
    FreePool(A->Command);
    FreePool(A->Alias);
    FreePool(A);
  }
  FreePool(ProfilesText);
  ProfilesText = nullptr;
  Collation = nullptr;
  // With this left set, later comparisons would stay on the ASCII fallback, as Collation is now
  // null.
  CollationTried = false;
}

// A built-in hides a dynamic command of the same name because its list is searched first.
// EFI_SUCCESS means that a handler ran, whatever status it put in Result; with EFI_NOT_FOUND
// neither output is written.
EFI_STATUS DispatchCommand(const CHAR16 *Word, SHELL_STATUS *Result, BOOLEAN *MayChangeLastError) {
  for (CommandEntry *E : RECORDS(&CommandList, CommandEntry, Link))
    if (StriColl(E->Name, Word) == 0) {
      *MayChangeLastError = E->MayChangeLastError;
      *Result = E->Handler(nullptr, gST);
      return EFI_SUCCESS;
    }
  if (EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Dynamic = FindDynamicCommand(Word)) {
    *MayChangeLastError = TRUE;
    *Result = Dynamic->Handler(Dynamic, gST, gShellParameters, gShell);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
