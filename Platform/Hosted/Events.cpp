// Events, timers, task priority levels, Stall, the watchdog and the
// monotonic counter, on a virtual or a real clock.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Firmware.h"

namespace Hosted {

void OnEventClosed(EFI_EVENT Event);  // Handles.cpp: protocol-notify registrations

namespace {

// Times are in units of 100 ns. Signaled is the event's state, while Queued says that its
// notification still waits for the task priority level to drop; the two are cleared at different
// moments.
struct EventRecord {
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  bool Signaled = false;
  bool Queued = false;
  bool TimerArmed = false;
  // An absolute time on the clock that Now() reads, meaningful only while TimerArmed is set.
  UINT64 Trigger = 0;
  // Zero for a one-shot timer.
  UINT64 Period = 0;
  bool InGroup = false;
  EFI_GUID Group{};
};

// Event handles are numbers, never addresses, so a closed event can never be
// mistaken for a newer one.
std::map<UINT64, EventRecord> &Events() {
  static auto *Table = new std::map<UINT64, EventRecord>;
  return *Table;
}
// Starts at 1 because the searches below use id 0 for "none found". It is not reset on shutdown,
// so handles from before stay invalid.
UINT64 NextEventId = 1;
// Added to the id to form the handle: the first event is 0x7E0000000001. Find rejects smaller
// values, null among them, without a lookup.
const uintptr_t EventBase = 0x7E0000000000ull;

EFI_TPL CurrentTpl = TPL_APPLICATION;
bool Virtual = true;
UINT64 VirtualNow = 0;
UINT64 MonotonicCount = 0;
UINT64 WatchdogDeadline = 0;  // 0: off
// Never destroyed, like the event table itself: sources may unregister
// from their destructors at process exit.
std::vector<EventSource *> &Sources = *new std::vector<EventSource *>;

// The pointer is good only until the event is closed. Any notification may do that, so callers
// look the event up again after running some.
EventRecord *Find(EFI_EVENT Event) {
  uintptr_t Value = (uintptr_t)Event;
  if (Value < EventBase) return nullptr;
  auto It = Events().find(Value - EventBase);
  return It == Events().end() ? nullptr : &It->second;
}

EFI_EVENT ToHandle(UINT64 Id) { return (EFI_EVENT)(EventBase + Id); }

// Counts from the first call, not from the start of the process, and turns nanoseconds into units
// of 100 ns.
UINT64 RealNow() {
  static const auto Start = std::chrono::steady_clock::now();
  return (UINT64)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - Start)
             .count() /
         100;
}

// Runs queued notification functions whose level is above the current one,
// highest level first, each at its own level.
void DispatchNotifications() {
  // Searches afresh on every round, because a notification may create, close or signal events.
  // With the current level at 4 and notifications queued at 8 and 16, the one at 16 runs first.
  // Among equal levels the lowest id wins, since the map is ordered and the comparison is strict.
  for (;;) {
    UINT64 Best = 0;
    EFI_TPL BestTpl = 0;
    for (auto &[Id, E] : Events())
      if (E.Queued && E.NotifyTpl > CurrentTpl && E.NotifyTpl > BestTpl) {
        Best = Id;
        BestTpl = E.NotifyTpl;
      }
    if (Best == 0) return;
    EventRecord &E = Events()[Best];
    // Cleared before the call, so that a notification which signals its own event gets queued
    // again.
    E.Queued = false;
    // A signal-type event is cleared when its notification runs.
    if (E.Type & EVT_NOTIFY_SIGNAL) E.Signaled = false;
    EFI_TPL Saved = CurrentTpl;
    CurrentTpl = E.NotifyTpl;
    // Copied out because the notification may close its own event, after which E no longer refers
    // to anything.
    EFI_EVENT_NOTIFY Notify = E.Notify;
    void *Context = E.Context;
    Notify(ToHandle(Best), Context);
    CurrentTpl = Saved;
  }
}

// One pending notification stands for all requests made until it runs.
void QueueNotify(UINT64 Id, EventRecord &E) {
  if (E.Notify == nullptr || E.Queued) return;
  E.Queued = true;
  (void)Id;
}

// Signaling an event that is already signaled has no effect. For a wait-type event only the flag
// is set here; its notification is run by CheckRecord.
void SignalOne(UINT64 Id, EventRecord &E) {
  if (E.Signaled) return;
  E.Signaled = true;
  if (E.Type & EVT_NOTIFY_SIGNAL) QueueNotify(Id, E);
}

// The id must exist, since the map's [] would otherwise create an empty record.
void SignalRecord(UINT64 Id) {
  EventRecord &E = Events()[Id];
  if (E.InGroup) {
    EFI_GUID Group = E.Group;
    for (auto &[OtherId, Other] : Events())
      if (Other.InGroup && CompareGuid(&Other.Group, &Group)) SignalOne(OtherId, Other);
  } else {
    SignalOne(Id, E);
  }
  // Runs only after the whole group is marked, so that the group's notifications go by level and
  // not by id, and so that none of them can change the map during the loop above.
  DispatchNotifications();
}

// Fires every timer due at or before the current time, earliest first.
void ProcessTimers() {
  for (;;) {
    // Read again on every round, as a notification may itself let time pass.
    UINT64 Now = Hosted::Now();
    UINT64 Best = 0;
    UINT64 BestTime = ~0ull;
    for (auto &[Id, E] : Events())
      if (E.TimerArmed && E.Trigger <= Now && E.Trigger < BestTime) {
        Best = Id;
        BestTime = E.Trigger;
      }
    if (Best == 0) break;
    EventRecord &E = Events()[Best];
    // The timer is moved on or disarmed before it signals, so that its notification can cancel or
    // reset it through SetTimer and have the last word.
    if (E.Period != 0) {
      E.Trigger += E.Period;
      // Missed periods are skipped, not made up: with Trigger 100, Period 10 and Now 135, the next
      // trigger of 110 is already past and becomes 145, so the event is signaled once.
      if (E.Trigger <= Now) E.Trigger = Now + E.Period;
    } else {
      E.TimerArmed = false;
    }
    SignalRecord(Best);
  }
  if (WatchdogDeadline != 0 && Now() >= WatchdogDeadline) {
    // Switched off first, so that the same deadline cannot be acted on twice.
    WatchdogDeadline = 0;
    EndRun({EfiResetCold, EFI_TIMEOUT, "watchdog timer expired"});
  }
}

// Returns all ones when nothing is armed. The watchdog counts as a timer here, so an idle machine
// still reaches its deadline.
UINT64 NextTimerTime() {
  UINT64 Next = ~0ull;
  for (auto &[Id, E] : Events())
    if (E.TimerArmed) Next = std::min(Next, E.Trigger);
  if (WatchdogDeadline != 0) Next = std::min(Next, WatchdogDeadline);
  return Next;
}

bool PollSources(INT64 Timeout) {
  bool Any = false;
  // Walks a copy of the list, as Poll may add or remove sources and so invalidate the iterators of
  // the original.
  for (EventSource *S : std::vector<EventSource *>(Sources))
    if (!S->Exhausted()) Any |= S->Poll(Timeout);
  return Any;
}

bool SourcesExhausted() {
  for (EventSource *S : Sources)
    if (!S->Exhausted()) return false;
  return true;
}

// Moves the virtual clock forward to Target, firing timers on the way.
void AdvanceVirtual(UINT64 Target) {
  // Stops at each timer in turn, so notifications see the time they were due. From 0 to 250 with a
  // periodic timer of 100, the clock stands at 100, then 200, then 250. The next time is computed
  // anew on each step, so timers armed on the way are honoured too.
  for (;;) {
    UINT64 Next = NextTimerTime();
    if (Next > Target) break;
    // An overdue timer must not turn the clock back.
    if (Next > VirtualNow) VirtualNow = Next;
    ProcessTimers();
    PollSources(0);
  }
  if (Target > VirtualNow) VirtualNow = Target;
  ProcessTimers();
}

// Lets time pass until something may have happened: the next timer, or
// input. Ends the run when nothing can ever happen again.
void Idle() {
  // Timers already due and input already there come first, since either may satisfy the waiter
  // without any time passing.
  ProcessTimers();
  if (PollSources(0)) return;
  UINT64 Next = NextTimerTime();
  if (Virtual) {
    // The virtual clock jumps straight to the next timer, so waiting costs no real time. Only when
    // no timer is armed does it block for input.
    if (Next != ~0ull) {
      AdvanceVirtual(Next);
      return;
    }
    if (!SourcesExhausted()) {
      PollSources(-1);
      return;
    }
  } else {
    // The wait for input is bounded by the next timer: with Next 500 and Now 200 it is 300 units,
    // or 30 microseconds. It is -1 when no timer is armed.
    INT64 Timeout = Next == ~0ull ? -1 : (INT64)(Next > Now() ? Next - Now() : 0);
    if (!SourcesExhausted()) {
      PollSources(Timeout);
      ProcessTimers();
      return;
    }
    if (Timeout >= 0) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(Timeout * 100));
      ProcessTimers();
      return;
    }
  }
  // Reached only with no timer armed and every source exhausted.
  EndRun({-1, EFI_SUCCESS, "the machine waits for input that can never come"});
}

// The id must exist. A wait-type event that is not signaled gets its notification run, which is
// its chance to signal the event. If the current level is not below the event's, the notification
// stays queued and the answer is EFI_NOT_READY.
EFI_STATUS CheckRecord(UINT64 Id) {
  EventRecord &E = Events()[Id];
  if (E.Type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (!E.Signaled && (E.Type & EVT_NOTIFY_WAIT)) {
    QueueNotify(Id, E);
    DispatchNotifications();
  }
  if (Events().count(Id) == 0) return EFI_NOT_READY;  // closed by its own notification
  EventRecord &After = Events()[Id];
  if (After.Signaled) {
    // A successful check uses up the signal, so the next one needs a new signal.
    After.Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

// --- Boot services --------------------------------------------------------

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  EFI_TPL Old = CurrentTpl;
  // The level stays as it is after a wrong request, and the old level is still returned, so the
  // caller's matching RestoreTPL remains correct.
  if (NewTpl < Old) Diagnostic("RaiseTPL(%llu) below the current level %llu", (unsigned long long)NewTpl,
                               (unsigned long long)Old);
  else CurrentTpl = NewTpl;
  return Old;
}

VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
  if (OldTpl > CurrentTpl) {
    Diagnostic("RestoreTPL(%llu) above the current level %llu", (unsigned long long)OldTpl,
               (unsigned long long)CurrentTpl);
    return;
  }
  CurrentTpl = OldTpl;
  // Notifications held back by the higher level run here, before the call returns.
  DispatchNotifications();
}

EFI_STATUS CreateEventCommon(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const void *Context,
                             const EFI_GUID *Group, EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  static const UINT32 Valid[] = {0,
                                 EVT_TIMER,
                                 EVT_NOTIFY_WAIT,
                                 EVT_NOTIFY_SIGNAL,
                                 EVT_TIMER | EVT_NOTIFY_WAIT,
                                 EVT_TIMER | EVT_NOTIFY_SIGNAL,
                                 EVT_SIGNAL_EXIT_BOOT_SERVICES,
                                 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
                                 EVT_RUNTIME,
                                 EVT_RUNTIME | EVT_NOTIFY_SIGNAL,
                                 EVT_RUNTIME | EVT_TIMER | EVT_NOTIFY_SIGNAL};
  // The type must equal one of the combinations as a whole, so asking for both kinds of
  // notification at once is refused.
  if (std::find(std::begin(Valid), std::end(Valid), Type) == std::end(Valid)) return EFI_INVALID_PARAMETER;
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    // A level of TPL_APPLICATION is refused because dispatching needs a level strictly above the
    // current one, so such a notification would never run.
    if (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL)
      return EFI_INVALID_PARAMETER;
  }
  EventRecord E;
  E.Type = Type;
  E.NotifyTpl = NotifyTpl;
  // For types without a notification the function is dropped, which makes QueueNotify ignore the
  // event.
  E.Notify = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) ? Notify : nullptr;
  E.Context = const_cast<void *>(Context);
  if (Group != nullptr) {
    E.InGroup = true;
    E.Group = *Group;
  }
  UINT64 Id = NextEventId++;
  Events()[Id] = E;
  *Event = ToHandle(Id);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                              EFI_EVENT *Event) {
  return CreateEventCommon(Type, NotifyTpl, Notify, Context, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                const EFI_GUID *Group, EFI_EVENT *Event) {
  // Group events are signal events; the two special types imply their groups.
  if (Group != nullptr && (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  return CreateEventCommon(Type, NotifyTpl, Notify, Context, Group, Event);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EventRecord *E = Find(Event);
  // The cast to unsigned also turns away negative values of the enumeration.
  if (E == nullptr || !(E->Type & EVT_TIMER) || (UINT32)Type > TimerRelative) return EFI_INVALID_PARAMETER;
  // The old setting goes first, so that a periodic timer set again as a relative one does not keep
  // its period.
  E->TimerArmed = false;
  E->Period = 0;
  if (Type == TimerCancel) return EFI_SUCCESS;
  // A zero time means "at the next tick"; a tick here is 10 ms for periodic
  // timers so that a zero period cannot spin the virtual clock.
  UINT64 Delay = TriggerTime;
  if (Type == TimerPeriodic) {
    if (Delay == 0) Delay = 100000;
    E->Period = Delay;
  } else if (Delay == 0) {
    // One unit ahead, so the timer is not yet due at the present time.
    Delay = 1;
  }
  E->Trigger = Now() + Delay;
  E->TimerArmed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  if (Find(Event) == nullptr) return EFI_INVALID_PARAMETER;
  SignalRecord((uintptr_t)Event - EventBase);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  if (Find(Event) == nullptr) return EFI_INVALID_PARAMETER;
  ProcessTimers();
  PollSources(0);
  // Looked up again because the timers and sources above may have run a notification that closed
  // the event.
  if (Find(Event) == nullptr) return EFI_INVALID_PARAMETER;
  return CheckRecord((uintptr_t)Event - EventBase);
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  // Waiting at a raised level would hold back notifications the wait may depend on.
  if (CurrentTpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (;;) {
    ProcessTimers();
    // The array is checked in order, so the lowest index wins when several events are signaled.
    // Each handle is validated on every round, since an event may be closed during the wait; Index
    // then names the bad one.
    for (UINTN I = 0; I < NumberOfEvents; ++I) {
      EventRecord *E = Find(Event[I]);
      if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL)) {
        *Index = I;
        return EFI_INVALID_PARAMETER;
      }
      if (CheckRecord((uintptr_t)Event[I] - EventBase) == EFI_SUCCESS) {
        *Index = I;
        return EFI_SUCCESS;
      }
    }
    Idle();
  }
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  if (Find(Event) == nullptr) return EFI_INVALID_PARAMETER;
  // Erased before the registrations are told, so the handle is already invalid then. An armed
  // timer or a queued notification goes with the record.
  Events().erase((uintptr_t)Event - EventBase);
  OnEventClosed(Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  // A microsecond is 10 units of 100 ns, so 50 microseconds are 500 units.
  UINT64 Ticks = Microseconds * 10;
  if (Microseconds > ~0ull / 10) Ticks = ~0ull;
  UINT64 Deadline = Now() + Ticks;
  if (Virtual) {
    AdvanceVirtual(Deadline);
    return EFI_SUCCESS;
  }
  while (Now() < Deadline) {
    UINT64 Remaining = Deadline - Now();
    UINT64 Next = NextTimerTime();
    // Sleeps no longer than to the next timer, so that timers fire on time during a real stall.
    if (Next > Now() && Next - Now() < Remaining) Remaining = Next - Now();
    // Keep input live during long waits (a Ctrl-C notification must fire).
    if (!SourcesExhausted()) PollSources((INT64)std::min<UINT64>(Remaining, 100000));
    else std::this_thread::sleep_for(std::chrono::nanoseconds(Remaining * 100));
    ProcessTimers();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64, UINTN DataSize, CHAR16 *Data) {
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  // The timeout is in seconds: 5 becomes 50,000,000 units from now. Zero switches the watchdog
  // off.
  WatchdogDeadline = Timeout == 0 ? 0 : Now() + (UINT64)Timeout * 10000000ull;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = MonotonicCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *HighCount) {
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  // Raises the upper half by one and clears the lower: 0x100000005 becomes 0x200000000 and 2 is
  // returned. GetNextMonotonicCount goes on from there, so the count never goes backwards.
  MonotonicCount = ((MonotonicCount >> 32) + 1) << 32;
  *HighCount = (UINT32)(MonotonicCount >> 32);
  return EFI_SUCCESS;
}

EFI_STATUS InstallEvents(Machine &) {
  VirtualNow = 0;
  EFI_BOOT_SERVICES *BS = BootServices();
  BS->RaiseTPL = RaiseTPL;
  BS->RestoreTPL = RestoreTPL;
  BS->CreateEvent = CreateEvent;
  BS->CreateEventEx = CreateEventEx;
  BS->SetTimer = SetTimer;
  BS->WaitForEvent = WaitForEvent;
  BS->SignalEvent = SignalEvent;
  BS->CloseEvent = CloseEvent;
  BS->CheckEvent = CheckEvent;
  BS->Stall = Stall;
  BS->SetWatchdogTimer = SetWatchdogTimer;
  BS->GetNextMonotonicCount = GetNextMonotonicCount;
  RuntimeServices()->GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  return EFI_SUCCESS;
}

}  // namespace

void UseVirtualClock(bool V) { Virtual = V; }
bool VirtualClock() { return Virtual; }
// The timers, stalls and the watchdog all take the time from here, so they agree on one clock.
UINT64 Now() { return Virtual ? VirtualNow : RealNow(); }

void AddEventSource(EventSource *Source) { Sources.push_back(Source); }
void RemoveEventSource(EventSource *Source) {
  Sources.erase(std::remove(Sources.begin(), Sources.end(), Source), Sources.end());
}

EFI_STATUS CreateFirmwareEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context, EFI_EVENT *Event) {
  return CreateEventCommon(Type, Tpl, Notify, Context, nullptr, Event);
}

bool IsValidEvent(EFI_EVENT Event) { return Find(Event) != nullptr; }

// Drops all records without calling OnEventClosed. The event sources stay registered.
void ShutdownEvents() {
  Events().clear();
  CurrentTpl = TPL_APPLICATION;
  WatchdogDeadline = 0;
}

HOSTED_COMPONENT(Events, "events", 0, InstallEvents, ShutdownEvents);

}  // namespace Hosted
