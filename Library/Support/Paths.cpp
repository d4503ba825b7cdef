// Cleaning shell paths.
#include <Library/Support/Memory.h>
#include <Library/Support/Paths.h>
#include <Library/Support/Text.h>

void CleanPath(CHAR16 *Path) {
  if (Path == nullptr) return;
  for (CHAR16 *P = Path; *P != 0; ++P)
    if (*P == u'/') *P = u'\\';
  auto Squeeze = [&](const CHAR16 *Pattern, UINTN Keep) {
    UINTN Length = StrLen(Pattern);
    for (;;) {
      const CHAR16 *Found = StrStr(Path, Pattern);
      if (Found == nullptr) return;
      CHAR16 *At = const_cast<CHAR16 *>(Found);
      CopyMem(At + Keep, At + Length, (StrLen(At + Length) + 1) * sizeof(CHAR16));
    }
  };
  Squeeze(u"\\\\", 1);
  Squeeze(u"\\.\\", 1);
  UINTN Length = StrLen(Path);
  if (Length > 1 && Path[Length - 1] == u'.' && Path[Length - 2] == u'\\') Path[Length - 1] = 0;
  for (;;) {
    const CHAR16 *Found = StrStr(Path, u"\\..");
    if (Found == nullptr) return;
    CHAR16 After = Found[3];
    if (After != u'\\' && After != 0) return;
    // A relative path that begins with ".." has no element here to take
    // away: "..\..\x" must stay as it is (it is made absolute later), not
    // lose a level and name a directory one step too deep.
    const CHAR16 *Element = Found;
    while (Element > Path && Element[-1] != u'\\' && Element[-1] != u':') --Element;
    if (Found - Element == 2 && Element[0] == u'.' && Element[1] == u'.') return;
    CHAR16 *Rest = const_cast<CHAR16 *>(After == 0 ? Found + 3 : Found + 4);
    PoolPtr<CHAR16> Tail(StrDup(Rest));
    if (!Tail) return;
    const_cast<CHAR16 *>(Found)[1] = 0;  // cut right after the backslash
    RemoveLastElement(Path);
    UINTN Cut = StrLen(Path);
    CopyMem(Path + Cut, Tail.Get(), StrSize(Tail.Get()));
  }
}

bool RemoveLastElement(CHAR16 *Path) {
  if (Path == nullptr) return false;
  CHAR16 *Cut = nullptr;
  for (CHAR16 *P = Path; *P != 0; ++P) {
    if (*P == u'\\' && P[1] != 0) Cut = P + 1;
    if (*P == u':' && P[1] != 0 && P[1] != u'\\') Cut = P + 1;
  }
  if (Cut == nullptr) return false;
  *Cut = 0;
  return true;
}

