// EFI_SIMPLE_TEXT_INPUT_PROTOCOL and EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL over
// one key queue: keys arrive from a model's KeyReader when the event system
// polls, registered key notifications run when a matching key arrives, and
// WaitForKey/WaitForKeyEx are signalled while keys are queued.
#include <algorithm>
#include <deque>
#include <map>

#include "Console.h"

namespace Hosted {

struct TextInput::State {
  struct Registration {
    UINT64 Id;
    EFI_KEY_DATA Key;
    EFI_KEY_NOTIFY_FUNCTION Function;
  };
  struct Pending {
    UINT64 Id;
    EFI_KEY_DATA Key;
  };

  std::unique_ptr<KeyReader> Reader;
  std::deque<EFI_KEY_DATA> Queue;  // at most QueueCapacity keys
  EFI_KEY_TOGGLE_STATE Toggle = 0;
  EFI_EVENT NotifyEvent = nullptr;
  std::vector<Registration> Registrations;
  std::deque<Pending> PendingNotifications;
  UINT64 NextId = 1;
};

namespace {

constexpr size_t MaxRegistrations = 256;
// Notification handles are numbers, never addresses, so a stale handle can
// never name a newer registration.
const uintptr_t NotifyHandleBase = 0x6B0000000000ull;

// Never destroyed: inputs still alive when the process ends unregister from
// it in their own destructors, whatever the order of static destruction.
std::map<const void *, TextInput *> &LiveInputs() {
  static auto *Table = new std::map<const void *, TextInput *>;
  return *Table;
}

TextInput *InputOf(const void *This) {
  auto It = LiveInputs().find(This);
  return This == nullptr || It == LiveInputs().end() ? nullptr : It->second;
}

bool SameKeyData(const EFI_KEY_DATA &A, const EFI_KEY_DATA &B) {
  return A.Key.ScanCode == B.Key.ScanCode && A.Key.UnicodeChar == B.Key.UnicodeChar &&
         A.KeyState.KeyShiftState == B.KeyState.KeyShiftState && A.KeyState.KeyToggleState == B.KeyState.KeyToggleState;
}

// Takes the next key, reading the device first when nothing is queued (as
// a keyboard driver reads its hardware).
bool TakeKey(TextInput &Input, EFI_KEY_DATA &Key) {
  auto &Queue = Input.S->Queue;
  if (Queue.empty()) Input.Poll(0);
  if (Queue.empty()) return false;
  Key = Queue.front();
  Queue.pop_front();
  return true;
}

// The notify function of WaitForKey and WaitForKeyEx: runs whenever the
// event is checked and signals it while a key is queued.
VOID EFIAPI CheckForKey(EFI_EVENT Event, VOID *Context) {
  auto *Input = static_cast<TextInput *>(Context);
  if (!Input->S->Queue.empty()) BootServices()->SignalEvent(Event);
}

// Key notifications run at TPL_CALLBACK from an event of their own, as a
// keyboard driver runs them, so that a caller at a higher level is never
// interrupted by one.
VOID EFIAPI RunNotifications(EFI_EVENT, VOID *Context) {
  auto &S = *static_cast<TextInput *>(Context)->S;
  while (!S.PendingNotifications.empty()) {
    TextInput::State::Pending P = S.PendingNotifications.front();
    S.PendingNotifications.pop_front();
    auto It = std::find_if(S.Registrations.begin(), S.Registrations.end(), [&](const auto &R) { return R.Id == P.Id; });
    if (It == S.Registrations.end()) continue;  // unregistered meanwhile
    EFI_KEY_NOTIFY_FUNCTION Function = It->Function;
    Function(&P.Key);
  }
}

// --- Entry points: called by images through the protocols ---------------------

EFI_STATUS EFIAPI ResetSimple(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  TextInput *Input = InputOf(This);
  if (Input == nullptr) return EFI_INVALID_PARAMETER;
  Input->S->Queue.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ResetEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, BOOLEAN) {
  TextInput *Input = InputOf(This);
  if (Input == nullptr) return EFI_INVALID_PARAMETER;
  Input->S->Queue.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  TextInput *Input = InputOf(This);
  if (Input == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  EFI_KEY_DATA Data;
  if (!TakeKey(*Input, Data)) return EFI_NOT_READY;
  *Key = SimpleKeyFor(Data);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData) {
  TextInput *Input = InputOf(This);
  if (Input == nullptr || KeyData == nullptr) return EFI_INVALID_PARAMETER;
  EFI_KEY_DATA Data;
  if (!TakeKey(*Input, Data)) return EFI_NOT_READY;
  *KeyData = Data;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_TOGGLE_STATE *KeyToggleState) {
  TextInput *Input = InputOf(This);
  if (Input == nullptr || KeyToggleState == nullptr) return EFI_INVALID_PARAMETER;
  constexpr EFI_KEY_TOGGLE_STATE Known = EFI_TOGGLE_STATE_VALID | EFI_KEY_STATE_EXPOSED | EFI_SCROLL_LOCK_ACTIVE |
                                         EFI_NUM_LOCK_ACTIVE | EFI_CAPS_LOCK_ACTIVE;
  if (!(*KeyToggleState & EFI_TOGGLE_STATE_VALID) || (*KeyToggleState & ~Known)) return EFI_UNSUPPORTED;
  Input->S->Toggle = *KeyToggleState;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, EFI_KEY_DATA *KeyData,
                                    EFI_KEY_NOTIFY_FUNCTION Function, VOID **NotifyHandle) {
  TextInput *Input = InputOf(This);
  if (Input == nullptr || KeyData == nullptr || Function == nullptr || NotifyHandle == nullptr)
    return EFI_INVALID_PARAMETER;
  auto &S = *Input->S;
  // The same key with the same function is one registration.
  for (const auto &R : S.Registrations)
    if (R.Function == Function && SameKeyData(R.Key, *KeyData)) {
      *NotifyHandle = (VOID *)(NotifyHandleBase + R.Id);
      return EFI_SUCCESS;
    }
  if (S.Registrations.size() >= MaxRegistrations) return EFI_OUT_OF_RESOURCES;
  UINT64 Id = S.NextId++;
  S.Registrations.push_back({Id, *KeyData, Function});
  *NotifyHandle = (VOID *)(NotifyHandleBase + Id);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *This, VOID *NotificationHandle) {
  TextInput *Input = InputOf(This);
  if (Input == nullptr || NotificationHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto &S = *Input->S;
  uintptr_t Value = (uintptr_t)NotificationHandle;
  if (Value <= NotifyHandleBase) return EFI_INVALID_PARAMETER;
  UINT64 Id = Value - NotifyHandleBase;
  auto It = std::find_if(S.Registrations.begin(), S.Registrations.end(), [&](const auto &R) { return R.Id == Id; });
  if (It == S.Registrations.end()) return EFI_INVALID_PARAMETER;
  S.Registrations.erase(It);
  return EFI_SUCCESS;
}

}  // namespace

EFI_INPUT_KEY SimpleKeyFor(const EFI_KEY_DATA &Data) {
  EFI_INPUT_KEY Key = Data.Key;
  UINT32 Shift = Data.KeyState.KeyShiftState;
  bool Control = (Shift & EFI_SHIFT_STATE_VALID) && (Shift & (EFI_LEFT_CONTROL_PRESSED | EFI_RIGHT_CONTROL_PRESSED));
  CHAR16 C = Key.UnicodeChar;
  if (Control && Key.ScanCode == SCAN_NULL) {
    if (C >= u'a' && C <= u'z')
      Key.UnicodeChar = (CHAR16)(C - u'a' + 1);
    else if (C >= u'@' && C <= u'_')
      Key.UnicodeChar = (CHAR16)(C & 0x1F);
  }
  return Key;
}

bool KeyMatches(const EFI_KEY_DATA &Registered, const EFI_KEY_DATA &Key) {
  // A state the registration does not mark valid matches any state.
  const EFI_KEY_STATE &R = Registered.KeyState;
  const EFI_KEY_STATE &K = Key.KeyState;
  return Registered.Key.ScanCode == Key.Key.ScanCode && Registered.Key.UnicodeChar == Key.Key.UnicodeChar &&
         (!(R.KeyShiftState & EFI_SHIFT_STATE_VALID) || R.KeyShiftState == K.KeyShiftState) &&
         (!(R.KeyToggleState & EFI_TOGGLE_STATE_VALID) || R.KeyToggleState == K.KeyToggleState);
}

EFI_KEY_DATA ControlKey(UINT8 Byte) {
  // 0x01-0x1A are the letters; 0x00 and 0x1B-0x1F are @ [ \ ] ^ _.
  CHAR16 C = Byte >= 0x01 && Byte <= 0x1A ? (CHAR16)(u'a' + Byte - 1) : (CHAR16)((Byte & 0x1F) + 0x40);
  return CharKey(C, ControlShift);
}

TextInput::TextInput() : S(std::make_unique<State>()) {}

std::unique_ptr<TextInput> TextInput::Create(std::unique_ptr<KeyReader> Reader) {
  std::unique_ptr<TextInput> Input(new TextInput());
  Input->S->Reader = std::move(Reader);
  Input->Simple.Reset = ResetSimple;
  Input->Simple.ReadKeyStroke = ReadKeyStroke;
  Input->Ex.Reset = ResetEx;
  Input->Ex.ReadKeyStrokeEx = ReadKeyStrokeEx;
  Input->Ex.SetState = SetState;
  Input->Ex.RegisterKeyNotify = RegisterKeyNotify;
  Input->Ex.UnregisterKeyNotify = UnregisterKeyNotify;
  if (CreateFirmwareEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, CheckForKey, Input.get(), &Input->Simple.WaitForKey) !=
          EFI_SUCCESS ||
      CreateFirmwareEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, CheckForKey, Input.get(), &Input->Ex.WaitForKeyEx) !=
          EFI_SUCCESS ||
      CreateFirmwareEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RunNotifications, Input.get(), &Input->S->NotifyEvent) !=
          EFI_SUCCESS)
    return nullptr;  // the destructor closes what was created
  LiveInputs()[&Input->Simple] = Input.get();
  LiveInputs()[&Input->Ex] = Input.get();
  AddEventSource(Input.get());
  return Input;
}

TextInput::~TextInput() {
  RemoveEventSource(this);
  LiveInputs().erase(&Simple);
  LiveInputs().erase(&Ex);
  for (EFI_EVENT E : {Simple.WaitForKey, Ex.WaitForKeyEx, S->NotifyEvent})
    if (E != nullptr && IsValidEvent(E)) BootServices()->CloseEvent(E);
}

bool TextInput::Poll(INT64 Timeout100ns) {
  if (S->Queue.size() >= QueueCapacity || S->Reader->AtEnd()) return false;
  if (!S->Reader->TypesAhead() && !S->Queue.empty()) return false;
  std::vector<EFI_KEY_DATA> Keys;
  size_t Room = S->Reader->TypesAhead() ? QueueCapacity - S->Queue.size() : 1;
  S->Reader->Read(Timeout100ns, Room, Keys);
  if (Keys.size() > Room) Keys.resize(Room);
  bool Notify = false;
  for (EFI_KEY_DATA &Key : Keys) {
    Key.KeyState.KeyToggleState = S->Toggle;
    S->Queue.push_back(Key);
    for (const auto &R : S->Registrations)
      if (KeyMatches(R.Key, Key)) {
        S->PendingNotifications.push_back({R.Id, Key});
        Notify = true;
      }
  }
  if (Notify) BootServices()->SignalEvent(S->NotifyEvent);
  return !Keys.empty();
}

// A full queue counts as exhausted: no key can arrive until the image reads
// one, so a machine that waits for anything else waits forever.
bool TextInput::Exhausted() { return S->Queue.size() >= QueueCapacity || S->Reader->AtEnd(); }

}  // namespace Hosted
