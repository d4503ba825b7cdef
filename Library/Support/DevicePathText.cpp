// Device paths to text: the firmware's converter when it offers one, else a
// table of node renderers. A renderer sees only its own node, whose length
// has been checked against the path and against the node's structure.
#include <Library/CommandRegistry/CommandRegistry.h>
#include <Library/Support/DevicePathText.h>
#include <Library/Support/DevicePathTextTables.h>
#include <Library/Support/Format.h>
#include <Library/Support/Globals.h>
#include <Library/Support/Located.h>

#include <cstddef>

using namespace DevicePathText;

namespace {

// --- The text being built ---------------------------------------------------

// A growing UCS-2 text; each piece is formatted by the format engine. The
// first allocation failure sticks (StringBuilder), so callers check once.
class PathText {
 public:
  // Only the packing of the arguments depends on their types; PutArgs does the work for every
  // call. The packed arguments live until the end of this statement, so PutArgs may read them
  // twice.
  template <class... A>
  void Put(const CHAR16 *Format, A... Arguments) {
    PutArgs(Format, PackFormatArgs(Arguments...).Args());
  }
  void Char(CHAR16 C) { Builder_.Append(C); }
  void Text(const CHAR16 *Text) { Builder_.Append(StringView(Text)); }
  // Bytes of ASCII text inside a node, up to a null or the end of the field.
  void Ascii(const UINT8 *Bytes, UINTN Count) {
    // Each byte becomes one character of the same value, so 0x41 is written as U+0041. The count
    // is tested before the byte is read, so a field that is full and has no null is not read past
    // its end.
    for (UINTN I = 0; I < Count && Bytes[I] != 0; ++I) Builder_.Append((CHAR16)Bytes[I]);
  }
  // UCS-2 text inside a node; nodes are not aligned, so it is read bytewise.
  void Wide(const UINT8 *Bytes, UINTN Characters) {
    for (UINTN I = 0; I < Characters; ++I) {
      // The low byte comes first: bytes 0x41 0x00 give 0x0041. Reading a CHAR16 through a cast
      // pointer would need an alignment that nodes do not have.
      CHAR16 C = (CHAR16)(Bytes[2 * I] | (Bytes[2 * I + 1] << 8));
      if (C == 0) break;
      Builder_.Append(C);
    }
  }
  void Hex(const UINT8 *Bytes, UINTN Count) {
    // Two digits for each byte and no separator, so the bytes 01 23 keep their leading zero and
    // the number of digits tells the number of bytes.
    for (UINTN I = 0; I < Count; ++I) Builder_.AppendHex(Bytes[I], 2);
  }
  void Guid(const void *At) {
    EFI_GUID Copy;
    // %g is given a pointer to an EFI_GUID, and the one inside a node may sit at an odd address.
    // The aligned copy only has to last until Put returns, as the text is formatted there and
    // then.
    CopyMem(&Copy, At, sizeof(Copy));
    Put(u"%g", &Copy);
  }
  // A field's word from a table, or the number when it has none.
  template <UINTN N>
  void Word(const NamedValue (&Table)[N], UINT32 Value) {
    // The numeric fallback means that a value the table does not know still shows up in the text
    // and stays distinct from the named ones.
    if (const CHAR16 *Name = NameOf(Table, Value))
      Text(Name);
    else
      Put(u"0x%x", Value);
  }
  void Ipv4(const EFI_IPv4_ADDRESS &A) { Put(u"%d.%d.%d.%d", A.Addr[0], A.Addr[1], A.Addr[2], A.Addr[3]); }
  void Ipv6(const EFI_IPv6_ADDRESS &A) {
    // Eight groups of four digits, with no shortening of zero groups: the loopback address ends in
    // ":0000:0001" and is not written as "::1". The colon belongs to every group but the first.
    for (UINTN I = 0; I < 16; I += 2) Put(I == 0 ? u"%02x%02x" : u":%02x%02x", A.Addr[I], A.Addr[I + 1]);
  }

  UINTN Length() const { return Builder_.Length(); }
  // An empty text gives 0, which also keeps the index from wrapping below zero. The path loop uses
  // this to see whether the last thing written was an instance separator.
  CHAR16 Last() const { return Builder_.Length() == 0 ? 0 : Builder_.Text()[Builder_.Length() - 1]; }
  // Hands the finished text over to the caller; nothing should be added to this object afterwards.
  CHAR16 *Take() { return Builder_.Take(); }

 private:
  void PutArgs(const CHAR16 *Format, const FormatArgs &Args) {
    // Most pieces are short: format on the stack, go to the pool only
    // when the piece may not have fitted.
    CHAR16 Small[128];
    // The size is passed in bytes, while the result is compared in characters below.
    UINTN Written = FormatToBufferArgs(Small, sizeof(Small), Format, Args);
    // With 128 characters of room, up to 126 written are accepted. A count of 127 fills the buffer
    // together with the terminator, which looks the same as a piece that was cut off, so that case
    // is formatted again.
    if (Written + 1 < sizeof(Small) / sizeof(CHAR16)) {
      Builder_.Append(StringView(Small, Written));
      return;
    }
    // Nothing from the stack buffer has been appended at this point, so formatting the whole piece
    // a second time does not repeat any text. The pool copy is released when this method returns.
    PoolPtr<CHAR16> Large(FormatAppendArgs(nullptr, Format, Args));
    // A lost piece must not leave a text that looks complete but has a gap, so the failure is
    // passed on to the builder, where it sticks.
    if (!Large) {
      // A piece longer than any text makes the builder fail for good.
      Builder_.Append(StringView(nullptr, MaxTextLength + 1));
      return;
    }
    Builder_.Append(StringView(Large.Get()));
  }
  // The only state of this class: both the text so far and the sticky failure live here, so the
  // output methods need no return value.
  StringBuilder Builder_;
};

// One node, with its length already checked against the path. Fields are
// read through the packed layouts of DevicePath.h, which may sit at any
// address; GUIDs and 64-bit values are copied out before they are used.
struct Node {
  // Points into the caller's path and owns nothing, so a Node must not outlive that path.
  const UINT8 *Data;
  // Length of the whole node in bytes, header included. It can therefore be compared directly with
  // the size of a node structure, and the variable part is Length minus that size.
  UINTN Length;
  template <class T>
  const T *As() const {
    // Checks nothing. The caller must know that Length covers T, which for renderers follows from
    // the MinLength of their table entry.
    return reinterpret_cast<const T *>(Data);
  }
};

// How much the text may leave out. DisplayOnly shortens ATA nodes, and AllowShortcuts permits the
// PciRoot and PcieRoot forms of extended ACPI nodes; the other renderers ignore both.
struct Options {
  bool DisplayOnly;
  bool AllowShortcuts;
};

// A renderer writes its node's text; false means the node's variable part
// does not hold together, and the node is shown in the generic form instead
// (nothing is written before that is known).
typedef bool (*NodeRenderer)(PathText &Out, const Node &N, const Options &O);

// Reads eight bytes from any address in the processor's own byte order. Names kept in wire order
// go through PutWireNumber instead.
UINT64 Read64(const UINT8 *Bytes) {
  UINT64 Value;
  CopyMem(&Value, Bytes, sizeof(Value));
  return Value;
}

// --- Hardware -------------------------------------------------------------------

bool RenderPci(PathText &Out, const Node &N, const Options &) {
  // The device comes first in the text, although the function comes first in the node.
  Out.Put(u"Pci(0x%x,0x%x)", N.As<PCI_DEVICE_PATH>()->Device, N.As<PCI_DEVICE_PATH>()->Function);
  return true;
}

bool RenderPcCard(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"PcCard(0x%x)", N.As<PCCARD_DEVICE_PATH>()->FunctionNumber);
  return true;
}

bool RenderMemoryMapped(PathText &Out, const Node &N, const Options &) {
  const auto *M = N.As<MEMMAP_DEVICE_PATH>();
  Out.Put(u"MemoryMapped(0x%x,0x%lx,0x%lx)", M->MemoryType, M->StartingAddress, M->EndingAddress);
  return true;
}

// Vendor nodes of every type: the GUID, then any vendor data in hex.
void PutVendor(PathText &Out, const Node &N, const CHAR16 *Keyword) {
  Out.Text(Keyword);
  Out.Char(u'(');
  Out.Guid(N.Data + offsetof(VENDOR_DEVICE_PATH, Guid));
  // A node that ends with its GUID gets no comma. With three bytes of vendor data, a comma and six
  // hex digits follow. The test also keeps the subtraction below from being used when there is
  // nothing left.
  if (N.Length > sizeof(VENDOR_DEVICE_PATH)) {
    Out.Char(u',');
    Out.Hex(N.Data + sizeof(VENDOR_DEVICE_PATH), N.Length - sizeof(VENDOR_DEVICE_PATH));
  }
  Out.Char(u')');
}

bool RenderVenHw(PathText &Out, const Node &N, const Options &) {
  PutVendor(Out, N, u"VenHw");
  return true;
}

bool RenderCtrl(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"Ctrl(0x%x)", N.As<CONTROLLER_DEVICE_PATH>()->ControllerNumber);
  return true;
}

bool RenderBmc(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"BMC(0x%x,0x%lx)", N.As<BMC_DEVICE_PATH>()->InterfaceType,
          Read64(N.Data + offsetof(BMC_DEVICE_PATH, BaseAddress)));
  return true;
}

// --- ACPI -----------------------------------------------------------------------

// EISA ids as text: PNP ids by their product number, others as numbers.
void PutEisaId(PathText &Out, UINT32 Id) {
  // The product number is the upper half of the id: 0x0A0341D0 is a PNP id with the number 0x0A03,
  // and is printed as PNP with these four digits. Ids of other vendors keep all 32 bits, so
  // nothing is lost.
  if (IsPnpId(Id))
    Out.Put(u"PNP%04x", EISA_ID_TO_NUM(Id));
  else
    Out.Put(u"0x%08x", Id);
}
// A compatible id is often absent: then it is just 0.
void PutCompatibleId(PathText &Out, UINT32 Id) {
  // Without this case an absent id would go through PutEisaId and come out as 0x00000000.
  if (Id == 0)
    Out.Char(u'0');
  else
    PutEisaId(Out, Id);
}

// The well-known PNP devices always print by name (PciRoot(0x0), as every
// mapping table shows it), in the compared form too.
bool RenderAcpi(PathText &Out, const Node &N, const Options &) {
  const auto *A = N.As<ACPI_HID_DEVICE_PATH>();
  UINT32 Hid = A->HID, Uid = A->UID;
  // The table is searched by product number alone, so the vendor half has to be checked first.
  // Otherwise another vendor's id with the same upper half would print under a PNP device's name.
  const CHAR16 *Shortcut = IsPnpId(Hid) ? NameOf(AcpiShortcuts, EISA_ID_TO_NUM(Hid)) : nullptr;
  if (Shortcut != nullptr) {
    Out.Put(u"%s(0x%x)", Shortcut, Uid);
    return true;
  }
  Out.Text(u"Acpi(");
  PutEisaId(Out, Hid);
  Out.Put(u",0x%x)", Uid);
  return true;
}

// The three strings after an extended ACPI node's numbers; false when they
// do not all end inside the node.
struct AcpiStrings {
  // Pointers into the node, in node order: HID, UID, CID. The lengths leave out the terminating
  // null, and 0 means that the string is empty.
  const UINT8 *Text[3];
  UINTN Length[3];
};
bool SplitAcpiStrings(const Node &N, AcpiStrings &S) {
  // The strings start right behind the fixed numbers. For the bytes 00 41 42 00 00 the lengths
  // come out as 0, 2 and 0: an empty HID, the UID "AB" and an empty CID.
  UINTN At = sizeof(ACPI_EXTENDED_HID_DEVICE_PATH);
  for (UINTN I = 0; I < 3; ++I) {
    UINTN End = At;
    while (End < N.Length && N.Data[End] != 0) ++End;
    // Reached when a string has no null before the node ends, and also when the string before it
    // took the last byte. The caller must then not use S, which may be filled only in part.
    if (End >= N.Length) return false;
    S.Text[I] = N.Data + At;
    S.Length[I] = End - At;
    // Steps over the null to the next string. Bytes after the third null are not looked at.
    At = End + 1;
  }
  return true;
}

bool RenderAcpiEx(PathText &Out, const Node &N, const Options &O) {
  AcpiStrings S;
  // The split comes before any output, as a renderer that returns false must not have written
  // anything.
  if (!SplitAcpiStrings(N, S)) return false;
  const auto *A = N.As<ACPI_EXTENDED_HID_DEVICE_PATH>();
  UINT32 Hid = A->HID, Cid = A->CID, Uid = A->UID;
  // Indexes into AcpiStrings in the order of the node. The AcpiEx text below uses another order:
  // HID, CID, UID.
  enum { HidText, UidText, CidText };
  // The short forms have no place for a numeric UID or for the other two strings. All of these
  // must be empty or zero, or the text would silently drop them.
  bool OnlyUidText = S.Length[HidText] == 0 && S.Length[CidText] == 0 && S.Length[UidText] != 0 && Uid == 0;
  // PciRoot(text) and PcieRoot(text) read back as exactly such nodes.
  bool PciCid = Cid == 0 || Cid == EISA_PNP_ID(0x0A03);
  // A compatible id of 0 and one of PNP0A03 both end up as the same shortcut. With AllowShortcuts
  // off, such nodes go on to AcpiExp, which prints the compatible id and keeps them apart.
  if (O.AllowShortcuts && OnlyUidText && PciCid && (Hid == EISA_PNP_ID(0x0A03) || Hid == EISA_PNP_ID(0x0A08))) {
    Out.Text(Hid == EISA_PNP_ID(0x0A03) ? u"PciRoot(" : u"PcieRoot(");
    Out.Ascii(S.Text[UidText], S.Length[UidText]);
    Out.Char(u')');
    return true;
  }
  if (OnlyUidText) {
    Out.Text(u"AcpiExp(");
    PutEisaId(Out, Hid);
    Out.Char(u',');
    PutCompatibleId(Out, Cid);
    Out.Char(u',');
    Out.Ascii(S.Text[UidText], S.Length[UidText]);
    Out.Char(u')');
    return true;
  }
  // The full form, for nodes with a numeric UID, with a HID or CID string, or with no string at
  // all. Empty strings still get their commas, so each argument keeps its position.
  Out.Text(u"AcpiEx(");
  PutEisaId(Out, Hid);
  Out.Char(u',');
  PutCompatibleId(Out, Cid);
  Out.Put(u",0x%x,", Uid);
  Out.Ascii(S.Text[HidText], S.Length[HidText]);
  Out.Char(u',');
  Out.Ascii(S.Text[CidText], S.Length[CidText]);
  Out.Char(u',');
  Out.Ascii(S.Text[UidText], S.Length[UidText]);
  Out.Char(u')');
  return true;
}

bool RenderAcpiAdr(PathText &Out, const Node &N, const Options &) {
  Out.Text(u"AcpiAdr(");
  // Starts behind the node header and takes whole groups of four bytes. A 12-byte node has two
  // addresses, at offsets 4 and 8; one to three bytes left over at the end are ignored.
  for (UINTN At = sizeof(EFI_DEVICE_PATH_PROTOCOL); At + 4 <= N.Length; At += 4) {
    UINT32 Adr =
        (UINT32)N.Data[At] | (UINT32)N.Data[At + 1] << 8 | (UINT32)N.Data[At + 2] << 16 | (UINT32)N.Data[At + 3] << 24;
    Out.Put(At == sizeof(EFI_DEVICE_PATH_PROTOCOL) ? u"0x%x" : u",0x%x", Adr);
  }
  Out.Char(u')');
  return true;
}

// --- Messaging ----------------------------------------------------------------

bool RenderAta(PathText &Out, const Node &N, const Options &O) {
  const auto *A = N.As<ATAPI_DEVICE_PATH>();
  // The display form leaves out channel and drive, so two disks that differ only in these get the
  // same text. It is no use for telling devices apart.
  if (O.DisplayOnly) {
    Out.Put(u"Ata(0x%x)", A->Lun);
    return true;
  }
  Out.Text(u"Ata(");
  Out.Word(AtaChannels, A->PrimarySecondary);
  Out.Char(u',');
  Out.Word(AtaDrives, A->SlaveMaster);
  Out.Put(u",0x%x)", A->Lun);
  return true;
}

bool RenderScsi(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"Scsi(0x%x,0x%x)", N.As<SCSI_DEVICE_PATH>()->Pun, N.As<SCSI_DEVICE_PATH>()->Lun);
  return true;
}

bool RenderFibre(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"Fibre(0x%lx,0x%lx)", N.As<FIBRECHANNEL_DEVICE_PATH>()->WWN, N.As<FIBRECHANNEL_DEVICE_PATH>()->Lun);
  return true;
}

// Eight-byte names and LUNs kept in wire order print byte by byte.
void PutWireNumber(PathText &Out, const UINT8 *Bytes) {
  // Prints the bytes in the order they are stored. Seven bytes of 00 and then 01 give
  // 0x0000000000000001, where a little-endian 64-bit read would give 0x100000000000000.
  Out.Text(u"0x");
  Out.Hex(Bytes, 8);
}

bool RenderFibreEx(PathText &Out, const Node &N, const Options &) {
  Out.Text(u"FibreEx(");
  PutWireNumber(Out, N.Data + offsetof(FIBRECHANNELEX_DEVICE_PATH, WWN));
  Out.Char(u',');
  PutWireNumber(Out, N.Data + offsetof(FIBRECHANNELEX_DEVICE_PATH, Lun));
  Out.Char(u')');
  return true;
}

bool RenderI1394(PathText &Out, const Node &N, const Options &) {
  // Padded to sixteen digits and without a 0x in front, unlike most numbers here.
  Out.Put(u"I1394(%016lx)", N.As<F1394_DEVICE_PATH>()->Guid);
  return true;
}

bool RenderUsb(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"USB(0x%x,0x%x)", N.As<USB_DEVICE_PATH>()->ParentPortNumber, N.As<USB_DEVICE_PATH>()->InterfaceNumber);
  return true;
}

// The serial number is written between quotes, which the reader takes as
// the string's ends: one with a quote of its own would not read back, and
// keeps the generic form (as a URI with one does).
bool RenderUsbWwid(PathText &Out, const Node &N, const Options &) {
  const auto *W = N.As<USB_WWID_DEVICE_PATH>();
  const UINT8 *Serial = N.Data + sizeof(USB_WWID_DEVICE_PATH);
  // The division drops an odd last byte. The loop stops at the first null just as Wide does, so a
  // quote behind the terminator, which would not be printed, does not turn the node away.
  for (UINTN I = 0; I < (N.Length - sizeof(USB_WWID_DEVICE_PATH)) / 2; ++I) {
    CHAR16 C = (CHAR16)(Serial[2 * I] | (Serial[2 * I + 1] << 8));
    if (C == 0) break;
    // This has to be decided before the first Put: once the keyword is in the text, the generic
    // form could no longer replace it.
    if (C == u'"') return false;
  }
  Out.Put(u"UsbWwid(0x%x,0x%x,0x%x,\"", W->VendorId, W->ProductId, W->InterfaceNumber);
  // The same character count as in the check above. If the two differed, a character could be
  // printed that was not checked for a quote.
  Out.Wide(Serial, (N.Length - sizeof(USB_WWID_DEVICE_PATH)) / 2);
  Out.Text(u"\")");
  return true;
}

bool RenderUnit(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"Unit(0x%x)", N.As<DEVICE_LOGICAL_UNIT_DEVICE_PATH>()->Lun);
  return true;
}

bool RenderUsbClass(PathText &Out, const Node &N, const Options &) {
  const auto *C = N.As<USB_CLASS_DEVICE_PATH>();
  UINT16 Vendor = C->VendorId, Product = C->ProductId;
  // The first matching entry wins, so the order of the table matters when a class has several. A
  // class that is listed, but not with this subclass, falls through to the five-number form.
  for (const UsbClassName &Name : UsbClassNames) {
    if (Name.Class != C->DeviceClass) continue;
    // A negative subclass in the table matches any subclass. The name then does not tell which one
    // it was, so the subclass is printed as an argument of its own.
    if (Name.SubClass < 0) {
      Out.Put(u"%s(0x%x,0x%x,0x%x,0x%x)", Name.Name, Vendor, Product, C->DeviceSubClass, C->DeviceProtocol);
      return true;
    }
    // Here the name stands for both class and subclass, so only the protocol remains to be
    // printed.
    if (Name.SubClass == C->DeviceSubClass) {
      Out.Put(u"%s(0x%x,0x%x,0x%x)", Name.Name, Vendor, Product, C->DeviceProtocol);
      return true;
    }
  }
  Out.Put(u"UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", Vendor, Product, C->DeviceClass, C->DeviceSubClass, C->DeviceProtocol);
  return true;
}

bool RenderSata(PathText &Out, const Node &N, const Options &) {
  const auto *S = N.As<SATA_DEVICE_PATH>();
  Out.Put(u"Sata(0x%x,0x%x,0x%x)", S->HBAPortNumber, S->PortMultiplierPortNumber, S->Lun);
  return true;
}

bool RenderI2o(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"I2O(0x%x)", N.As<I2O_DEVICE_PATH>()->Tid);
  return true;
}

bool RenderMac(PathText &Out, const Node &N, const Options &) {
  const auto *M = N.As<MAC_ADDR_DEVICE_PATH>();
  // Ethernet-like interfaces use six of the 32 address bytes.
  UINTN Size = M->IfType == 0 || M->IfType == 1 ? 6 : sizeof(EFI_MAC_ADDRESS);
  Out.Text(u"MAC(");
  // Size is at most the whole address field, which MinLength has already shown to be inside the
  // node.
  Out.Hex(N.Data + offsetof(MAC_ADDR_DEVICE_PATH, MacAddress), Size);
  Out.Put(u",0x%x)", M->IfType);
  return true;
}

// The IPv4 node grew a gateway and a subnet mask; older nodes end before them.
constexpr UINTN Ipv4BaseSize = offsetof(IPv4_DEVICE_PATH, GatewayIpAddress);
// An IPv6 node may likewise stop before its prefix length and gateway. Both sizes serve as
// MinLength in the table, so that the shorter nodes reach their renderers.
constexpr UINTN Ipv6BaseSize = offsetof(IPv6_DEVICE_PATH, PrefixLength);

bool RenderIpv4(PathText &Out, const Node &N, const Options &) {
  // Works on a zeroed copy because the node may be shorter than the structure. The copy takes the
  // smaller of both sizes, so a short node is not read past its end and a long one does not
  // overrun Ip.
  IPv4_DEVICE_PATH Ip{};
  CopyMem(&Ip, N.Data, N.Length < sizeof(Ip) ? N.Length : sizeof(Ip));
  Out.Text(u"IPv4(");
  Out.Ipv4(Ip.RemoteIpAddress);
  Out.Char(u',');
  Out.Word(IpProtocols, Ip.Protocol);
  Out.Put(u",%s,", Ip.StaticIpAddress ? u"Static" : u"DHCP");
  Out.Ipv4(Ip.LocalIpAddress);
  // Gateway and mask are printed only when both are there in full. The short node has 19 bytes and
  // the full one 27; a node of 23 bytes, with a gateway but no mask, prints in the short form.
  if (N.Length >= sizeof(IPv4_DEVICE_PATH)) {
    Out.Char(u',');
    Out.Ipv4(Ip.GatewayIpAddress);
    Out.Char(u',');
    Out.Ipv4(Ip.SubnetMask);
  }
  Out.Char(u')');
  return true;
}

bool RenderIpv6(PathText &Out, const Node &N, const Options &) {
  IPv6_DEVICE_PATH Ip{};
  CopyMem(&Ip, N.Data, N.Length < sizeof(Ip) ? N.Length : sizeof(Ip));
  Out.Text(u"IPv6(");
  Out.Ipv6(Ip.RemoteIpAddress);
  Out.Char(u',');
  Out.Word(IpProtocols, Ip.Protocol);
  Out.Char(u',');
  Out.Word(Ipv6Origins, Ip.IpAddressOrigin);
  Out.Char(u',');
  Out.Ipv6(Ip.LocalIpAddress);
  // The same rule as for IPv4: the prefix length and the gateway are printed together or not at
  // all.
  if (N.Length >= sizeof(IPv6_DEVICE_PATH)) {
    Out.Put(u",0x%x,", Ip.PrefixLength);
    Out.Ipv6(Ip.GatewayIpAddress);
  }
  Out.Char(u')');
  return true;
}

bool RenderInfiniband(PathText &Out, const Node &N, const Options &) {
  const auto *I = N.As<INFINIBAND_DEVICE_PATH>();
  Out.Put(u"Infiniband(0x%x,", I->ResourceFlags);
  // The port GID is 16 bytes long, the size of a GUID, and is printed in GUID form.
  Out.Guid(N.Data + offsetof(INFINIBAND_DEVICE_PATH, PortGid));
  Out.Put(u",0x%lx,0x%lx,0x%lx)", I->ServiceId, I->TargetPortId, I->DeviceId);
  return true;
}

bool RenderUart(PathText &Out, const Node &N, const Options &) {
  const auto *U = N.As<UART_DEVICE_PATH>();
  UINT64 Baud = U->BaudRate;
  Out.Text(u"Uart(");
  // Zero in the rate or in the data bits stands for the default and is printed as a word, not as a
  // number.
  if (Baud == 0)
    Out.Text(u"DEFAULT");
  else
    Out.Put(u"%ld", Baud);
  if (U->DataBits == 0)
    Out.Text(u",DEFAULT,");
  else
    Out.Put(u",%d,", U->DataBits);
  Out.Word(UartParities, U->Parity);
  Out.Char(u',');
  Out.Word(UartStopBits, U->StopBits);
  Out.Char(u')');
  return true;
}

// The SAS topology fields, as the words SAS() and SasEx() read back; a
// topology with bits those words cannot say is given as a number.
void PutSasTopology(PathText &Out, UINT16 Topology) {
  // Only the masked bits decide which kind of topology this is; the full value is still needed
  // below to find bits that the words would lose.
  UINT16 Known = Topology & SasTopologyMask;
  // The first kind allows no bit above the low seven. The second needs bit 7 clear but may use the
  // upper byte, which holds the bay. Anything else would lose bits when printed as words.
  bool Words =
      (Known == SasTopologyKind && (Topology & ~0x7F) == 0) || (Known == SasTopologyBay && (Topology & 0x80) == 0);
  if (Topology == 0) {
    Out.Text(u"NoTopology,0,0,0");
  } else if (Words) {
    Out.Put(u"%s,%s,%s,", Topology & SasSata ? u"SATA" : u"SAS", Topology & SasExternal ? u"External" : u"Internal",
            Topology & SasExpanded ? u"Expanded" : u"Direct");
    // The bay is stored less one: an upper byte of 3 prints as 4, and the range is 1 to 256. The
    // other kind prints 0 in this place.
    Out.Put(u"%d", Known == SasTopologyBay ? ((Topology >> 8) & 0xFF) + 1 : 0);
  } else {
    // The zeros fill the places of the missing words, so each form has four fields and what the
    // caller writes next keeps its position.
    Out.Put(u"0x%x,0,0,0", Topology);
  }
}

// Not in the dispatch table, because these nodes carry the vendor type. RenderVenMsg calls it
// after it has checked the GUID and the exact length, which the casts here rely on.
bool RenderSasVendor(PathText &Out, const Node &N) {
  const auto *S = N.As<SAS_DEVICE_PATH>();
  Out.Put(u"SAS(0x%lx,0x%lx,0x%x,", S->SasAddress, S->Lun, S->RelativeTargetPort);
  PutSasTopology(Out, S->DeviceTopology);
  Out.Put(u",0x%x)", S->Reserved);
  return true;
}

bool RenderVenMsg(PathText &Out, const Node &N, const Options &) {
  EFI_GUID Guid;
  CopyMem(&Guid, N.Data + offsetof(VENDOR_DEVICE_PATH, Guid), sizeof(Guid));
  auto Is = [&](const EFI_GUID &Known) { return CompareMem(&Guid, &Known, sizeof(Guid)) == 0; };
  // The named forms print empty parentheses, so they are used only when no data follows the GUID.
  // A known GUID with data goes on to the checks below and, failing those, prints its data in hex.
  if (N.Length == sizeof(VENDOR_DEVICE_PATH)) {
    for (const GuidName &Name : VendorMessagingNames)
      if (Is(*Name.Guid)) {
        Out.Put(u"%s()", Name.Name);
        return true;
      }
  }
  // The length must match exactly. A shorter node would be read past its end, and the extra bytes
  // of a longer one would vanish from the text; both print as VenMsg instead.
  if (Is(gEfiUartDevicePathGuid) && N.Length == sizeof(UART_FLOW_CONTROL_DEVICE_PATH)) {
    Out.Text(u"UartFlowCtrl(");
    Out.Word(FlowControls, N.As<UART_FLOW_CONTROL_DEVICE_PATH>()->FlowControlMap);
    Out.Char(u')');
    return true;
  }
  if (Is(gEfiSasDevicePathGuid) && N.Length == sizeof(SAS_DEVICE_PATH)) return RenderSasVendor(Out, N);
  PutVendor(Out, N, u"VenMsg");
  return true;
}

bool RenderIscsi(PathText &Out, const Node &N, const Options &) {
  const auto *I = N.As<ISCSI_DEVICE_PATH>();
  UINT16 Login = I->LoginOption;
  Out.Text(u"iSCSI(");
  // The target name is the variable end of the node, but comes first in the text. It ends at a
  // null or at the end of the node, and is empty when the node stops with the fixed part.
  Out.Ascii(N.Data + sizeof(ISCSI_DEVICE_PATH), N.Length - sizeof(ISCSI_DEVICE_PATH));
  Out.Put(u",0x%x,", I->TargetPortalGroupTag);
  PutWireNumber(Out, N.Data + offsetof(ISCSI_DEVICE_PATH, Lun));
  // Bits 0 and 1 tell the header digest, bits 2 and 3 the data digest. Every value other than the
  // CRC32C one prints as None.
  Out.Put(u",%s,%s,", (Login & 0x0003) == IscsiHeaderDigestCrc32c ? u"CRC32C" : u"None",
          (Login & 0x000C) == IscsiDataDigestCrc32c ? u"CRC32C" : u"None");
  // The CHAP direction is looked at only when the authentication bits do not say None.
  if ((Login & 0x0C00) == IscsiAuthenticationNone)
    Out.Text(u"None");
  else
    Out.Text(Login & IscsiChapUnidirectional ? u"CHAP_UNI" : u"CHAP_BI");
  Out.Char(u',');
  Out.Word(IscsiProtocols, I->NetworkProtocol);
  Out.Char(u')');
  return true;
}

bool RenderVlan(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"Vlan(%d)", N.As<VLAN_DEVICE_PATH>()->VlanId);
  return true;
}

bool RenderSasEx(PathText &Out, const Node &N, const Options &) {
  const auto *S = N.As<SASEX_DEVICE_PATH>();
  Out.Text(u"SasEx(");
  PutWireNumber(Out, N.Data + offsetof(SASEX_DEVICE_PATH, SasAddress));
  Out.Char(u',');
  PutWireNumber(Out, N.Data + offsetof(SASEX_DEVICE_PATH, Lun));
  Out.Put(u",0x%x,", S->RelativeTargetPort);
  PutSasTopology(Out, S->DeviceTopology);
  Out.Char(u')');
  return true;
}

bool RenderNvme(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"NVMe(0x%x,", N.As<NVME_NAMESPACE_DEVICE_PATH>()->NamespaceId);
  // The EUI-64 is kept least significant byte first and read most first.
  const UINT8 *Eui = N.Data + offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid);
  // Counts down from 7 to 0; the test comes before the decrement, so the unsigned index does not
  // wrap inside the body. Stored bytes 01 02 to 08 print as 08-07 down to 01.
  for (UINTN I = 8; I-- > 0;) Out.Put(I == 7 ? u"%02x" : u"-%02x", Eui[I]);
  Out.Char(u')');
  return true;
}

// Only a URI of printable ASCII without parentheses or quotes reads back as
// Uri(...) (a quote would open a string the reader looks for the end of);
// any other byte string keeps the generic form, whose hex the parser takes.
bool RenderUri(PathText &Out, const Node &N, const Options &) {
  const UINT8 *Bytes = N.Data + sizeof(URI_DEVICE_PATH);
  // Checks every byte up to the end of the node. A null counts as unprintable too, so Ascii cannot
  // stop early below and drop the rest. An empty URI passes and prints as Uri().
  for (UINTN I = 0; I < N.Length - sizeof(URI_DEVICE_PATH); ++I)
    if (Bytes[I] < 0x20 || Bytes[I] > 0x7E || Bytes[I] == '(' || Bytes[I] == ')' || Bytes[I] == '"') return false;
  Out.Text(u"Uri(");
  Out.Ascii(N.Data + sizeof(URI_DEVICE_PATH), N.Length - sizeof(URI_DEVICE_PATH));
  Out.Char(u')');
  return true;
}

bool RenderUfs(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"UFS(0x%x,0x%x)", N.As<UFS_DEVICE_PATH>()->Pun, N.As<UFS_DEVICE_PATH>()->Lun);
  return true;
}

bool RenderSd(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"SD(0x%x)", N.As<SD_DEVICE_PATH>()->SlotNumber);
  return true;
}

bool RenderEmmc(PathText &Out, const Node &N, const Options &) {
  Out.Put(u"eMMC(0x%x)", N.As<EMMC_DEVICE_PATH>()->SlotNumber);
  return true;
}

// Bluetooth addresses are kept least significant byte first.
void PutBluetoothAddress(PathText &Out, const UINT8 *Address) {
  // Prints byte 5 first and byte 0 last, two digits each and without separators.
  for (UINTN I = 6; I-- > 0;) Out.Hex(Address + I, 1);
}

bool RenderBluetooth(PathText &Out, const Node &N, const Options &) {
  Out.Text(u"Bluetooth(");
  PutBluetoothAddress(Out, N.Data + offsetof(BLUETOOTH_DEVICE_PATH, BD_ADDR));
  Out.Char(u')');
  return true;
}

bool RenderWifi(PathText &Out, const Node &N, const Options &) {
  Out.Text(u"Wi-Fi(");
  // An SSID may fill the whole field and then has no terminator, so the field size is the limit.
  Out.Ascii(N.Data + offsetof(WIFI_DEVICE_PATH, SSId), sizeof(WIFI_DEVICE_PATH::SSId));
  Out.Char(u')');
  return true;
}

bool RenderBluetoothLe(PathText &Out, const Node &N, const Options &) {
  Out.Text(u"BluetoothLE(");
  PutBluetoothAddress(Out, N.Data + offsetof(BLUETOOTH_LE_DEVICE_PATH, Address));
  Out.Put(u",0x%x)", N.As<BLUETOOTH_LE_DEVICE_PATH>()->Address.Type);
  return true;
}

bool RenderDns(PathText &Out, const Node &N, const Options &) {
  bool V6 = N.As<DNS_DEVICE_PATH>()->IsIPv6 != 0;
  Out.Text(u"Dns(");
  // Each address takes the full size of EFI_IP_ADDRESS, even an IPv4 one, which uses only the
  // first four bytes. An incomplete address at the end is left out. MinLength asks for at least
  // one.
  for (UINTN At = sizeof(DNS_DEVICE_PATH); At + sizeof(EFI_IP_ADDRESS) <= N.Length; At += sizeof(EFI_IP_ADDRESS)) {
    if (At != sizeof(DNS_DEVICE_PATH)) Out.Char(u',');
    EFI_IP_ADDRESS Address;
    CopyMem(&Address, N.Data + At, sizeof(Address));
    if (V6)
      Out.Ipv6(Address.v6);
    else
      Out.Ipv4(Address.v4);
  }
  Out.Char(u')');
  return true;
}

// --- Media ----------------------------------------------------------------------

bool RenderHardDrive(PathText &Out, const Node &N, const Options &) {
  const auto *H = N.As<HARDDRIVE_DEVICE_PATH>();
  const UINT8 *Signature = N.Data + offsetof(HARDDRIVE_DEVICE_PATH, Signature);
  UINT32 Partition = H->PartitionNumber;
  // The signature field has a fixed size, but its meaning depends on the type: a whole GUID, a
  // 32-bit number in the first four bytes, or nothing that can be named.
  switch (H->SignatureType) {
    case SIGNATURE_TYPE_GUID:
      Out.Put(u"HD(%d,%s,", Partition, u"GPT");
      Out.Guid(Signature);
      Out.Char(u',');
      break;
    case SIGNATURE_TYPE_MBR:
      // The low byte comes first: 78 56 34 12 prints as 0x12345678.
      Out.Put(
          u"HD(%d,%s,0x%08x,", Partition, u"MBR",
          (UINT32)Signature[0] | (UINT32)Signature[1] << 8 | (UINT32)Signature[2] << 16 | (UINT32)Signature[3] << 24);
      break;
    default:
      // An unknown type is given by its number, with 0 in the signature's place, so start and size
      // stay the fourth and fifth arguments.
      Out.Put(u"HD(%d,%d,0,", Partition, H->SignatureType);
      break;
  }
  Out.Put(u"0x%lx,0x%lx)", H->PartitionStart, H->PartitionSize);
  return true;
}

bool RenderCdrom(PathText &Out, const Node &N, const Options &) {
  const auto *C = N.As<CDROM_DEVICE_PATH>();
  Out.Put(u"CDROM(0x%x,0x%lx,0x%lx)", C->BootEntry, C->PartitionStart, C->PartitionSize);
  return true;
}

bool RenderVenMedia(PathText &Out, const Node &N, const Options &) {
  PutVendor(Out, N, u"VenMedia");
  return true;
}

bool RenderFilePath(PathText &Out, const Node &N, const Options &) {
  // A file path has no keyword or parentheses; its text goes in as it is, up to a null or the end
  // of the node. An odd last byte is dropped by the division.
  Out.Wide(N.Data + SIZE_OF_FILEPATH_DEVICE_PATH, (N.Length - SIZE_OF_FILEPATH_DEVICE_PATH) / 2);
  return true;
}

// Nodes that are a keyword and one GUID.
bool PutGuidNode(PathText &Out, const Node &N, const CHAR16 *Keyword) {
  Out.Text(Keyword);
  Out.Char(u'(');
  // Relies on the GUID following the header directly, so this helper must not be used for nodes
  // with a field in between.
  Out.Guid(N.Data + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  Out.Char(u')');
  return true;
}
bool RenderMediaProtocol(PathText &Out, const Node &N, const Options &) { return PutGuidNode(Out, N, u"Media"); }
bool RenderFv(PathText &Out, const Node &N, const Options &) { return PutGuidNode(Out, N, u"Fv"); }
bool RenderFvFile(PathText &Out, const Node &N, const Options &) { return PutGuidNode(Out, N, u"FvFile"); }

bool RenderOffset(PathText &Out, const Node &N, const Options &) {
  const auto *R = N.As<MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH>();
  Out.Put(u"Offset(0x%lx,0x%lx)", R->StartingOffset, R->EndingOffset);
  return true;
}

bool RenderRamDisk(PathText &Out, const Node &N, const Options &) {
  const auto *R = N.As<MEDIA_RAM_DISK_DEVICE_PATH>();
  // Each address is stored as two 32-bit halves, the low one first: 0x80000000 and 0x1 make
  // 0x180000000. The cast comes before the shift, as shifting a 32-bit value by 32 is undefined.
  UINT64 Start = (UINT64)R->StartingAddr[0] | (UINT64)R->StartingAddr[1] << 32;
  UINT64 End = (UINT64)R->EndingAddr[0] | (UINT64)R->EndingAddr[1] << 32;
  const UINT8 *Type = N.Data + offsetof(MEDIA_RAM_DISK_DEVICE_PATH, TypeGuid);
  // A known type is told by the keyword alone; the general RamDisk form below adds the GUID as a
  // fourth argument.
  for (const GuidName &Name : RamDiskNames)
    if (CompareMem(Type, Name.Guid, sizeof(EFI_GUID)) == 0) {
      Out.Put(u"%s(0x%lx,0x%lx,%d)", Name.Name, Start, End, R->Instance);
      return true;
    }
  Out.Put(u"RamDisk(0x%lx,0x%lx,%d,", Start, End, R->Instance);
  Out.Guid(Type);
  Out.Char(u')');
  return true;
}

// --- BBS and the end of an instance ---------------------------------------------

bool RenderBbs(PathText &Out, const Node &N, const Options &) {
  const auto *B = N.As<BBS_BBS_DEVICE_PATH>();
  Out.Text(u"BBS(");
  Out.Word(BbsDeviceTypes, B->DeviceType);
  Out.Char(u',');
  // The table lets a node end where its string begins, so the count may be 0 but cannot wrap. The
  // status flag precedes the string in the node but follows it in the text.
  Out.Ascii(N.Data + offsetof(BBS_BBS_DEVICE_PATH, String), N.Length - offsetof(BBS_BBS_DEVICE_PATH, String));
  Out.Put(u",0x%x)", B->StatusFlag);
  return true;
}

bool RenderEndInstance(PathText &Out, const Node &, const Options &) {
  // The comma is the whole text of this node. DevicePathAsTextBuiltin looks for it as the last
  // character to leave out the '/' before the next instance.
  Out.Char(u',');
  return true;
}

void RenderGeneric(PathText &Out, const Node &N) {
  // Needs only the header, so it works for every node, including those too short for their
  // renderer.
  UINT8 Type = N.Data[0], SubType = N.Data[1];
  // A named type prints just its subtype, since the name already gives the type. Without a name
  // both are printed in decimal: type 32, subtype 1 and no data would give Path(32,1).
  if (const CHAR16 *Name = NameOf(GenericTypeNames, Type))
    Out.Put(u"%s(%d", Name, SubType);
  else
    Out.Put(u"Path(%d,%d", Type, SubType);
  if (N.Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    Out.Char(u',');
    Out.Hex(N.Data + sizeof(EFI_DEVICE_PATH_PROTOCOL), N.Length - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  Out.Char(u')');
}

// --- The dispatch table -----------------------------------------------------------

// A node shorter than MinLength is shown in the generic form: its renderer
// would read past it.
struct RenderEntry {
  UINT8 Type;
  UINT8 SubType;
  // Least length in bytes, header included. It covers only the fixed part; what follows is
  // measured by the renderer from the node's Length.
  UINT16 MinLength;
  NodeRenderer Render;
};

// The renderers subtract fixed sizes from the node's length, and MinLength is what keeps those
// unsigned subtractions from wrapping. A new entry must cover every field its renderer reads
// unconditionally. The extended ACPI entry asks for three bytes more, one for the null of each
// string.
constexpr RenderEntry Renderers[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), RenderPci},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof(PCCARD_DEVICE_PATH), RenderPcCard},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), RenderMemoryMapped},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), RenderVenHw},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof(CONTROLLER_DEVICE_PATH), RenderCtrl},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, sizeof(BMC_DEVICE_PATH), RenderBmc},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), RenderAcpi},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) + 3, RenderAcpiEx},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof(ACPI_ADR_DEVICE_PATH), RenderAcpiAdr},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof(ATAPI_DEVICE_PATH), RenderAta},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH), RenderScsi},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, sizeof(FIBRECHANNEL_DEVICE_PATH), RenderFibre},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, sizeof(FIBRECHANNELEX_DEVICE_PATH), RenderFibreEx},
    {MESSAGING_DEVICE_PATH, MSG_SASEX_DP, sizeof(SASEX_DEVICE_PATH), RenderSasEx},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH), RenderNvme},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, sizeof(UFS_DEVICE_PATH), RenderUfs},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, sizeof(SD_DEVICE_PATH), RenderSd},
    {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, sizeof(EMMC_DEVICE_PATH), RenderEmmc},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, sizeof(F1394_DEVICE_PATH), RenderI1394},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), RenderUsb},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH), RenderUsbWwid},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof(DEVICE_LOGICAL_UNIT_DEVICE_PATH), RenderUnit},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH), RenderUsbClass},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), RenderSata},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, sizeof(I2O_DEVICE_PATH), RenderI2o},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH), RenderMac},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4BaseSize, RenderIpv4},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Ipv6BaseSize, RenderIpv6},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, sizeof(INFINIBAND_DEVICE_PATH), RenderInfiniband},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof(UART_DEVICE_PATH), RenderUart},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), RenderVenMsg},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof(ISCSI_DEVICE_PATH), RenderIscsi},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH), RenderVlan},
    {MESSAGING_DEVICE_PATH, MSG_DNS_DP, sizeof(DNS_DEVICE_PATH) + sizeof(EFI_IP_ADDRESS), RenderDns},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH), RenderUri},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, sizeof(BLUETOOTH_DEVICE_PATH), RenderBluetooth},
    {MESSAGING_DEVICE_PATH, MSG_WIFI_DP, sizeof(WIFI_DEVICE_PATH), RenderWifi},
    {MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, sizeof(BLUETOOTH_LE_DEVICE_PATH), RenderBluetoothLe},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH), RenderHardDrive},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), RenderCdrom},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), RenderVenMedia},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof(MEDIA_PROTOCOL_DEVICE_PATH), RenderMediaProtocol},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH, RenderFilePath},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), RenderFv},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), RenderFvFile},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), RenderOffset},
    {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof(MEDIA_RAM_DISK_DEVICE_PATH), RenderRamDisk},
    {BBS_DEVICE_PATH, BBS_BBS_DP, offsetof(BBS_BBS_DEVICE_PATH, String), RenderBbs},
    {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL), RenderEndInstance},
};

void RenderNode(PathText &Out, const Node &N, const Options &O) {
  for (const RenderEntry &Entry : Renderers) {
    // Both header bytes must match, as subtype numbers are reused from one type to the next.
    if (Entry.Type != N.Data[0] || Entry.SubType != N.Data[1]) continue;
    // Two ways lead to the generic form from here: the node is too short, or its renderer turned
    // it down before writing anything.
    if (N.Length >= Entry.MinLength && Entry.Render(Out, N, O)) return;
    // Only the first entry for a type and subtype is tried; a second one for the same pair would
    // never run.
    break;
  }
  RenderGeneric(Out, N);
}

// --- The firmware's converter -----------------------------------------------------

ProtocolCache TextProtocolCache;

// Null when the firmware offers no converter; DevicePathAsText then turns to the built-in one. The
// cache is shared by all calls.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *FirmwareConverter() {
  return static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(
      LocateCached(&gEfiDevicePathToTextProtocolGuid, &TextProtocolCache));
}

}  // namespace

CHAR16 *DevicePathAsTextBuiltin(const EFI_DEVICE_PATH_PROTOCOL *Path, bool DisplayOnly, bool AllowShortcuts,
                                UINTN BufferSize) {
  // The loop below follows the node lengths without checking any bounds, so the whole path has to
  // be verified first. A malformed path gives null.
  if (!DevicePathIsWellFormed(Path, BufferSize)) return nullptr;
  Options O{DisplayOnly, AllowShortcuts};
  PathText Out;
  // Stops at the end of the entire path only; a node that ends one instance is rendered as a
  // comma. Two instances come out like PciRoot(0x0)/Pci(0x1,0x0),PciRoot(0x1), with no '/' next to
  // the comma.
  for (const EFI_DEVICE_PATH_PROTOCOL *At = Path; !IsDevicePathEnd(At); At = NextDevicePathNode(At)) {
    // Instances are separated by ',' alone; nodes within one by '/'.
    if (Out.Length() != 0 && Out.Last() != u',' && !IsDevicePathEndInstance(At)) Out.Char(u'/');
    RenderNode(Out, Node{reinterpret_cast<const UINT8 *>(At), DevicePathNodeLength(At)}, O);
  }
  // The one place where the builder's sticky failure matters, which is why the loop goes on
  // without checking. The caller owns the text.
  return Out.Take();
}

CHAR16 *DevicePathAsText(const EFI_DEVICE_PATH_PROTOCOL *Path, bool DisplayOnly, bool AllowShortcuts,
                         UINTN BufferSize) {
  // The firmware's converter takes no size and would walk a broken path unchecked, so the check is
  // needed here as well as in the built-in one.
  if (!DevicePathIsWellFormed(Path, BufferSize)) return nullptr;
  // The firmware's answer is returned as it is, even when it is null: the built-in converter is
  // not a second try. The exact text can therefore depend on the firmware.
  if (EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *Firmware = FirmwareConverter())
    return Firmware->ConvertDevicePathToText(Path, DisplayOnly, AllowShortcuts);
  return DevicePathAsTextBuiltin(Path, DisplayOnly, AllowShortcuts, BufferSize);
}

INTN CompareDevicePathsByText(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  // A missing path sorts before any other, and two missing paths are equal.
  if (A == nullptr || B == nullptr) return A == B ? 0 : A == nullptr ? -1 : 1;
  // Both options are off, so the text keeps details that the display form and the shortcuts leave
  // out, such as the channel of an ATA disk. Both texts are freed on every return.
  PoolPtr<CHAR16> TextA(DevicePathAsText(A, false, false));
  PoolPtr<CHAR16> TextB(DevicePathAsText(B, false, false));
  // A path that cannot be converted sorts like a missing one. Two such paths compare as equal, so
  // 0 does not prove that their nodes are the same.
  if (!TextA || !TextB) return !TextA && !TextB ? 0 : !TextA ? -1 : 1;
  // The order is that of the texts under StriColl, not of the node bytes.
  return StriColl(TextA.Get(), TextB.Get());
}
