// The option parser every command uses: options and their values against
// the command's table, positional tokens, and the questions commands ask.
#include <Library/Support/Globals.h>
#include <Library/Support/Located.h>
#include <Library/Support/Options.h>
#include <Library/Support/ShellLib.h>
#include <Library/Support/Text.h>

namespace {

// Turns an argument vector into a linked list of ParsedArg items in command-line order, then
// answers lookups over that list. ParseCommandArgs fetches the running image's arguments and hands
// them to ParseArgumentVector, which offers each token to the option table first, then to an
// option still waiting for values, then to the positional items. The query functions accept a null
// package, and the strings they return belong to the package, so they stay valid only until
// FreeParsedArgs.
constexpr UINTN NotPositional = ~(UINTN)0;

// Option names compare through the first collation-2 instance, located once.
ProtocolCache CollationCache;

INTN CompareNoCase(const CHAR16 *A, const CHAR16 *B) {
  auto *Protocol =
      static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(LocateCached(&gEfiUnicodeCollation2ProtocolGuid, &CollationCache));
  if (Protocol != nullptr) return Protocol->StriColl(Protocol, const_cast<CHAR16 *>(A), const_cast<CHAR16 *>(B));
  return StrCmpNoCaseAscii(A, B);
}

// Whether Text begins with Prefix: exactly, or failing that without regard
// to case over the prefix's length.
bool StartsWithKey(const CHAR16 *Text, const CHAR16 *Prefix) {
  if (StrStartsWith(Text, Prefix)) return true;
  UINTN Length = StrLen(Prefix);
  if (StrLen(Text) < Length) return false;
  // The collation compares whole strings, so the head is cut out as its own copy; if that copy
  // fails, the answer is no match.
  PoolPtr<CHAR16> Head(StrnDup(Text, Length));
  return Head && CompareNoCase(Head.Get(), Prefix) == 0;
}

// The implicit flags come first and match in exact case, while table names ignore case. The first
// matching row wins: a prefix entry "-a" placed before a flag "-ad" takes the token "-ad". A null
// table leaves just the implicit flags.
const OptionSpec *FindOption(const OptionSpec *Table, const CHAR16 *Token) {
  static const OptionSpec Implicit[] = {{u"-?", OptionFlag}, {u"-b", OptionFlag}};
  for (const OptionSpec &S : Implicit)
    if (StrCmp(Token, S.Name) == 0) return &S;
  for (const OptionSpec *S = Table; S != nullptr && S->Name != nullptr && S->Kind != OptionTableEnd; ++S) {
    if (S->Kind == OptionPrefix) {
      if (StartsWithKey(Token, S->Name)) return S;
    } else if (CompareNoCase(Token, S->Name) == 0) {
      return S;
    }
  }
  return nullptr;
}

// With NumbersAreValues, "-5" and "+5" are values because the text after the sign reads as a
// number; "/5" still counts as an option.
bool LooksLikeOption(const CHAR16 *Token, BOOLEAN NumbersAreValues, BOOLEAN ColonIsDigit) {
  bool Lead = Token[0] == u'-' || Token[0] == u'+' || Token[0] == u'/';
  if ((Token[0] == u'-' || Token[0] == u'+') && NumbersAreValues &&
      IsNumberText(Token + 1, FALSE, FALSE, ColonIsDigit))
    return false;
  return Lead;
}

ParsedArg *NewItem(const CHAR16 *Name, OptionKind Kind, const CHAR16 *Value, UINTN Position) {
  auto *Item = static_cast<ParsedArg *>(AllocateZeroPool(sizeof(ParsedArg)));
  if (Item == nullptr) return nullptr;
  Item->Kind = Kind;
  Item->Position = Position;
  Item->Name = Name != nullptr ? StrDup(Name) : nullptr;
  Item->Value = Value != nullptr ? StrDup(Value) : nullptr;
  // Null inputs stay null, but a failed copy undoes the whole item, so callers get a complete item
  // or nothing.
  if ((Name != nullptr && Item->Name == nullptr) || (Value != nullptr && Item->Value == nullptr)) {
    FreePool(Item->Name);
    FreePool(Item->Value);
    FreePool(Item);
    return nullptr;
  }
  return Item;
}

// Adds one value to a pending item, after a blank when it has one already.
bool AddValue(ParsedArg *Item, const CHAR16 *Token) {
  StringBuilder Out;
  if (Item->Value != nullptr) Out.Append(Item->Value).Append(u' ');
  // Joining comes before freeing the old value, so a failure leaves the item unchanged.
  CHAR16 *Joined = Out.Append(Token).Take();
  if (Joined == nullptr) return false;
  FreePool(Item->Value);
  Item->Value = Joined;
  return true;
}

// Gives the first match in command-line order, so a repeated option answers with its earliest use.
// A prefix item holds the whole token, so there the key is the shorter text: key "-a" finds "-ad".
const ParsedArg *FindNamed(const ParsedArgs *Package, const CHAR16 *Key) {
  if (Package == nullptr || Key == nullptr) return nullptr;
  for (ParsedArg *Item : RECORDS(const_cast<LIST_ENTRY *>(&Package->Items), ParsedArg, Link)) {
    if (Item->Name == nullptr) continue;
    if (Item->Kind == OptionPrefix ? StartsWithKey(Item->Name, Key) : CompareNoCase(Item->Name, Key) == 0)
      return Item;
  }
  return nullptr;
}

}  // namespace

// An empty vector succeeds with a null package. Argv[0] is not skipped and becomes positional 0.
// With "-r" taking two values, "cmd -r 10 20 out" sets Expected to 2, counts it down to 0 while
// building "10 20", and leaves "out" as positional 1.
EFI_STATUS ParseArgumentVector(const OptionSpec *Table, CHAR16 *const *Argv, UINTN Argc, ParsedArgs **Package,
                               CHAR16 **BadToken, BOOLEAN NumbersAreValues) {
  if (Package == nullptr) return EFI_INVALID_PARAMETER;
  *Package = nullptr;
  if (Argv == nullptr || Argc == 0) return EFI_SUCCESS;
  auto *Result = static_cast<ParsedArgs *>(AllocateZeroPool(sizeof(ParsedArgs)));
  if (Result == nullptr) return EFI_OUT_OF_RESOURCES;
  InitializeListHead(&Result->Items);
  ParsedArg *Pending = nullptr;
  UINTN Expected = 0;
  UINTN NextPosition = 0;
  auto Fail = [&](EFI_STATUS Status) {
    // A pending item is not in the list yet; linking it first lets FreeParsedArgs release it too.
    if (Pending != nullptr) {
      InsertTailList(&Result->Items, &Pending->Link);
      Pending = nullptr;
    }
    FreeParsedArgs(Result);
    return Status;
  };
  auto Complete = [&]() {
    if (Pending != nullptr) InsertTailList(&Result->Items, &Pending->Link);
    Pending = nullptr;
    Expected = 0;
  };

  for (UINTN Index = 0; Index < Argc; ++Index) {
    const CHAR16 *Token = Argv[Index];
    if (Token == nullptr) continue;
    if (const OptionSpec *Spec = FindOption(Table, Token)) {
      // A listed option ends the one before it, which is queued with whatever values it has,
      // possibly none.
      Complete();
      ParsedArg *Item = NewItem(Token, Spec->Kind, nullptr, NotPositional);
      if (Item == nullptr) return Fail(EFI_OUT_OF_RESOURCES);
      switch (Spec->Kind) {
        case OptionTakesValue:
        case OptionTakesTime: Expected = 1; break;
        case OptionTakesTwo: Expected = 2; break;
        // All bits set means no limit, so the countdown below is skipped for this kind.
        case OptionTakesRest: Expected = ~(UINTN)0; break;
        default: Expected = 0; break;
      }
      if (Expected == 0) InsertTailList(&Result->Items, &Item->Link);
      else Pending = Item;
      continue;
    }
    if (Pending != nullptr && !LooksLikeOption(Token, NumbersAreValues, Pending->Kind == OptionTakesTime)) {
      if (!AddValue(Pending, Token)) return Fail(EFI_OUT_OF_RESOURCES);
      if (Expected != ~(UINTN)0 && --Expected == 0) Complete();
      continue;
    }
    if (LooksLikeOption(Token, NumbersAreValues, FALSE)) {
      if (BadToken != nullptr) {
        *BadToken = StrDup(Token);
        if (*BadToken == nullptr) return Fail(EFI_OUT_OF_RESOURCES);
      }
      return Fail(EFI_VOLUME_CORRUPTED);
    }
    // "^-x" passes "-x" as a parameter.
    const CHAR16 *Value = Token;
    // The caret goes only when text follows the sign, so "^-" stays as typed.
    if (Token[0] == u'^' && (Token[1] == u'-' || Token[1] == u'+' || Token[1] == u'/') && Token[2] != 0) ++Value;
    ParsedArg *Item = NewItem(nullptr, OptionPositional, Value, NextPosition++);
    if (Item == nullptr) return Fail(EFI_OUT_OF_RESOURCES);
    InsertTailList(&Result->Items, &Item->Link);
  }
  Complete();
  *Package = Result;
  return EFI_SUCCESS;
}

// Tries the shell parameters protocol, then the older shell interface. When neither opens, the
// argument count stays 0 and the result is success with a null package.
EFI_STATUS ParseCommandArgs(const OptionSpec *Table, ParsedArgs **Package, CHAR16 **BadToken, BOOLEAN,
                            BOOLEAN NumbersAreValues) {
  CHAR16 **Argv = nullptr;
  UINTN Argc = 0;
  void *Interface = nullptr;
  if (gBS->OpenProtocol(gImageHandle, &gEfiShellParametersProtocolGuid, &Interface, gImageHandle, nullptr,
                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    auto *Parameters = static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(Interface);
    Argv = Parameters->Argv;
    Argc = Parameters->Argc;
  } else if (gBS->OpenProtocol(gImageHandle, &gEfiShellInterfaceGuid, &Interface, gImageHandle, nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS) {
    auto *Old = static_cast<EFI_SHELL_INTERFACE *>(Interface);
    Argv = Old->Argv;
    Argc = Old->Argc;
  }
  EFI_STATUS Status = ParseArgumentVector(Table, Argv, Argc, Package, BadToken, NumbersAreValues);
  // Every built-in command honours -b, whatever its caller asked.
  if (Status == EFI_SUCCESS && ArgsHasFlag(*Package, u"-b") && gShell != nullptr) gShell->EnablePageBreak();
  return Status;
}

bool ArgsHasFlag(const ParsedArgs *Package, const CHAR16 *Key) { return FindNamed(Package, Key) != nullptr; }

const CHAR16 *ArgsGetValue(const ParsedArgs *Package, const CHAR16 *Key) {
  const ParsedArg *Item = FindNamed(Package, Key);
  if (Item == nullptr) return nullptr;
  // The value of a prefix option is the tail of its own token: "-ad" asked for with "-a" gives
  // "d".
  if (Item->Kind == OptionPrefix) return Item->Name + StrLen(Key);
  return Item->Value;
}

const CHAR16 *ArgsGetPositional(const ParsedArgs *Package, UINTN Index) {
  if (Package == nullptr) return nullptr;
  for (ParsedArg *Item : RECORDS(const_cast<LIST_ENTRY *>(&Package->Items), ParsedArg, Link))
    if (Item->Position == Index) return Item->Value;
  return nullptr;
}

// Positional items are the ones without a name, so the count includes the first token.
UINTN ArgsPositionalCount(const ParsedArgs *Package) {
  if (Package == nullptr) return 0;
  UINTN Count = 0;
  for (ParsedArg *Item : RECORDS(const_cast<LIST_ENTRY *>(&Package->Items), ParsedArg, Link))
    if (Item->Name == nullptr) ++Count;
  return Count;
}

void FreeParsedArgs(ParsedArgs *Package) {
  if (Package == nullptr) return;
  for (ParsedArg *Item : RECORDS(&Package->Items, ParsedArg, Link)) {
    RemoveEntryList(&Item->Link);
    FreePool(Item->Name);
    FreePool(Item->Value);
    FreePool(Item);
  }
  FreePool(Package);
}
