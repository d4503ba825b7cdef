// Damaged disks: partition tables and FAT volumes with wrong counts, sizes
// and offsets, loops and links out of range, each refused or read as far as
// it is sound. Every image is walked completely (and written to), so that a
// read outside the image or a walk without end shows up, under the
// sanitizers as a report and elsewhere as a hang or a crash. Then the same
// with random damage.
#include <Platform/Hosted/Firmware.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "StorageSupport.h"
#include "Support/TestMachine.h"

using namespace Storage;

namespace {

// Each test takes the bytes of a good image into a string, breaks chosen fields there, writes the
// result to a scratch file and starts a machine on it. Le and Put read and write the little-endian
// numbers that these disk formats use. FatPlaces and Gpt work out where the fields lie. The
// Damages table pairs an edit with the number of file systems that should remain, and
// WalkEverything then exercises whatever was mounted. The good images are built once and shared,
// so tests write only to damaged.img and random.img.
UINT32 Le(const std::string &B, size_t At, int Size) {
  UINT32 V = 0;
  for (int I = Size - 1; I >= 0; --I) V = V << 8 | (UINT8)B[At + I];
  return V;
}
// Stores the low Size bytes of V, lowest first, so Put(B, At, 0x900, 8) writes 00 09 and six zero
// bytes. There is no bounds check: At + Size has to lie within B.
void Put(std::string &B, size_t At, UINT64 V, int Size) {
  for (int I = 0; I < Size; ++I) B[At + I] = (char)(V >> (8 * I));
}

UINT32 Crc(const std::string &B, size_t At, size_t Size) { return Hosted::Crc32(B.data() + At, Size); }

// Where things are in a FAT volume that starts at Base, as its boot sector says.
struct FatPlaces {
  // Fat, Root and Data are byte offsets into the whole image, not into the volume. FatBytes and
  // Cluster are sizes in bytes, and Fats is the number of table copies.
  size_t Fat = 0, FatBytes = 0, Fats = 0, Root = 0, Data = 0, Cluster = 0;
  int Bits = 16;
  // Build this from a sound boot sector, before the damage is applied: the sector and cluster
  // sizes read here are divisors below.
  FatPlaces(const std::string &B, size_t At) {
    UINT32 Bps = Le(B, At + 11, 2), Spc = (UINT8)B[At + 13], Reserved = Le(B, At + 14, 2);
    UINT32 RootEntries = Le(B, At + 17, 2), FatSize = Le(B, At + 22, 2);
    // The 16-bit sector count applies unless it is zero, in which case the 32-bit one at offset 32
    // holds the total.
    UINT32 Total = Le(B, At + 19, 2) ? Le(B, At + 19, 2) : Le(B, At + 32, 4);
    // A zero 16-bit table size marks FAT32, whose real table size is the 32-bit field at offset
    // 36.
    Bits = FatSize == 0 ? 32 : 16;
    if (FatSize == 0) FatSize = Le(B, At + 36, 4);
    Fats = (UINT8)B[At + 16];
    Cluster = Bps * Spc;
    Fat = At + Reserved * Bps;
    FatBytes = FatSize * Bps;
    Root = Fat + Fats * FatBytes;
    Data = Root + RootEntries * 32;
    // Clusters fill only what is left after the reserved sectors, the tables and the fixed root
    // directory, so those are taken off the total first.
    UINT32 Clusters = (Total - (UINT32)((Data - At) / Bps)) / Spc;
    // FAT12 and FAT16 share one boot sector layout and differ only by cluster count: fewer than
    // 4085 means 12-bit links. SetLink depends on this to pick the packing.
    if (Bits == 16 && Clusters < 4085) Bits = 12;
    // FAT32 keeps its root in ordinary clusters, so the offset comes from the root cluster number.
    // ClusterAt uses Data and Cluster, which must be set by now.
    if (Bits == 32) Root = ClusterAt(Le(B, At + 44, 4));
  }
  // Cluster numbering starts at 2, so cluster 2 lies exactly at Data and cluster 5 three clusters
  // further on. C must be at least 2, or the unsigned subtraction wraps.
  size_t ClusterAt(UINT32 C) const { return Data + (C - 2) * Cluster; }
  // The short entry named Name (11 bytes) in the root.
  size_t Entry(const std::string &B, const char *Name) const {
    // A first byte of zero ends the directory. The scan runs straight on from Root and follows no
    // links, so on FAT32 the entry should lie in the first root cluster.
    for (size_t E = Root; E + 32 <= B.size() && B[E] != 0; E += 32)
      if (std::memcmp(&B[E], Name, 11) == 0) return E;
    // This records a failure without stopping the test; returning Root keeps the caller's
    // following edits at an offset inside the image.
    ADD_FAILURE() << "no entry " << Name;
    return Root;
  }
  // The upper half of the cluster number, at offset 20, counts only on FAT32; on the smaller kinds
  // it is left out.
  UINT32 FirstCluster(const std::string &B, size_t Entry) const {
    return Le(B, Entry + 26, 2) | (Bits == 32 ? Le(B, Entry + 20, 2) << 16 : 0);
  }
  // In every copy of the table, so that no copy can stand in.
  void SetLink(std::string &B, UINT32 Cluster, UINT32 Value) const {
    for (size_t Copy = 0; Copy < Fats; ++Copy) {
      size_t Table = Fat + Copy * FatBytes;
      if (Bits == 16)
        Put(B, Table + 2 * Cluster, Value, 2);
      else if (Bits == 32)
        Put(B, Table + 4 * Cluster, Value, 4);
      else {
        // FAT12 packs two links into three bytes. Cluster 4 starts at byte 4 + 2 = 6 and cluster 5
        // at 5 + 2 = 7, so both use byte 7.
        size_t At = Table + Cluster + Cluster / 2;
        UINT32 Old = Le(B, At, 2);
        // An odd cluster owns the upper 12 bits of the pair and an even one the lower 12. The
        // other four bits belong to the neighbouring link and are put back unchanged.
        Put(B, At, Cluster & 1 ? (Old & 0xF) | (Value & 0xFFF) << 4 : (Old & 0xF000) | (Value & 0xFFF), 2);
      }
    }
  }
};

// The two extended boot records of mbr.img: its logical partitions 5 and 6.
size_t FirstRecord(const std::string &B) { return Le(B, 446 + 16 + 8, 4) * 512ull; }
// The second entry of the master record, at 446 + 16, gives the start of the extended partition.
// The link in the first extended record is relative to that start, so the two are added: an
// extended partition at block 2000 and a link of 1000 give block 3000.
size_t SecondRecord(const std::string &B) {
  return (Le(B, 446 + 16 + 8, 4) + (size_t)Le(B, FirstRecord(B) + 462 + 8, 4)) * 512;
}

// Reads everything on every file system, writes a little, lists what it
// saw; any status is fine as long as the walk ends.
std::string WalkEverything() {
  std::string Seen;
  // One budget covers all volumes and depths, so directories that lead back to each other use it
  // up and the walk ends.
  size_t Budget = 4000;  // entries over all volumes
  // The lambda calls itself for subdirectories, which is why it is held in a std::function and
  // captured by reference.
  std::function<void(const File &, int)> Walk = [&](const File &Dir, int Depth) {
    std::vector<Listed> Entries = List(Dir);
    for (const Listed &E : Entries) {
      // Testing for zero before the decrement keeps the unsigned budget from wrapping. Skipping
      // the dot entries keeps the walk from climbing back to the parent.
      if (Budget == 0 || E.Name == u"." || E.Name == u"..") continue;
      --Budget;
      // The name is noted before the open, so entries that cannot be opened appear in the result
      // too.
      Seen += Utf8(E.Name) + ";";
      File F;
      if (Open(Dir, E.Name, EFI_FILE_MODE_READ, F) != EFI_SUCCESS) continue;
      if (E.Attribute & EFI_FILE_DIRECTORY) {
        // The root is depth 0 and the deepest directory listed is depth 8, even if a directory
        // contains itself.
        if (Depth < 8) Walk(F, Depth + 1);
        continue;
      }
      std::vector<char> Buffer(1 << 16);
      // At most 64 pieces of 64 KiB, 4 MiB in all, are read from a file, so a damaged size of
      // nearly 4 GiB cannot stretch the walk.
      for (int Piece = 0; Piece < 64; ++Piece) {
        // Read replaces Size with the count it delivered, so it is set afresh for each piece.
        UINTN Size = Buffer.size();
        if (F->Read(F.Get(), &Size, Buffer.data()) != EFI_SUCCESS || Size == 0) break;
      }
    }
  };
  for (EFI_HANDLE H : HandlesWith(gEfiSimpleFileSystemProtocolGuid)) {
    File Root = OpenRoot(H);
    if (!Root) continue;
    Walk(Root, 0);
    File New;
    // Creating a file makes the driver search the damaged tables and directories for free space,
    // which reading alone does not do.
    if (Open(Root, u"written by the walk.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, New) ==
        EFI_SUCCESS) {
      std::string Data(20000, 'w');
      UINTN Size = Data.size();
      New->Write(New.Get(), &Size, Data.data());
      // The EFI Delete call closes the handle even when it fails, so New gives up ownership here
      // instead of closing it a second time.
      New->Delete(New.Release());
    }
  }
  return Seen;
}

// Dir and its images belong to the whole suite, so they are static: gtest runs the suite's setup
// without a fixture object.
class StorageFuzzTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the tools Dir stays null. SetUp then skips each test, so no test body uses the null
    // pointer.
    if (!ToolsPresent()) return;
    Dir = new TempDir();
    auto Fill = [](const std::string &Image, int Bits, unsigned KiB) {
      MakeFat(Image, KiB, Bits);
      std::string Host = *Dir / "content";
      TempDir::Write(Host, std::string(20000, 'b'));
      // BIG.BIN goes into an empty volume first, so its clusters follow one another. Tests that
      // take First + 1 and First + 5 as its second and sixth clusters depend on this order.
      MustRun("mcopy -i " + Quote(Image) + " " + Quote(Host) + " ::/BIG.BIN");
      // The same host file is reused with new content; it now supplies both INNER.TXT and the file
      // with the long name.
      TempDir::Write(Host, "inner");
      MustRun("mmd -i " + Quote(Image) + " ::/DIR");
      MustRun("mcopy -i " + Quote(Image) + " " + Quote(Host) + " ::/DIR/INNER.TXT");
      MustRun("mcopy -i " + Quote(Image) + " " + Quote(Host) + " \"::/A long name.txt\"");
    };
    // With one 512-byte sector per cluster, 8192 KiB gives 16384 sectors and 40960 KiB gives
    // 81920. That leaves enough clusters for FAT16 (4085) and FAT32 (65525) after the tables are
    // taken off.
    Fill(*Dir / "fat12.img", 12, 1440);
    Fill(*Dir / "fat16.img", 16, 8192);
    Fill(*Dir / "fat32.img", 32, 40960);
    Fill(*Dir / "small16.img", 16, 4096);
    MakeDisk(*Dir / "gpt.img", {*Dir / "small16.img", *Dir / "fat12.img"}, "--seed 1");
    MakeDisk(*Dir / "mbr.img", {*Dir / "fat12.img", *Dir / "fat12.img", *Dir / "fat12.img"}, "--mbr --logical 2");
    MakeDisk(*Dir / "cd.iso", {*Dir / "fat12.img", *Dir / "fat12.img"}, "--cdrom");
  }
  static void TearDownTestSuite() {
    delete Dir;
    Dir = nullptr;
  }
  void SetUp() override {
    if (!ToolsPresent()) GTEST_SKIP() << "mkfs.fat, mtools, fsck.fat or python3 is missing";
  }
  // Stops the machine even when an ASSERT has left the test early. File objects local to a test
  // body are closed before this runs, while the machine is still up.
  void TearDown() override { TestMachine::Stop(); }

  // Starts a machine with the image as its only disk.
  static void Boot(const std::string &Image, const std::string &Keys = "") {
    // Keys lands directly under the image line, so it has to consist of further settings for the
    // [disk] section, such as attach = cdrom.
    TestMachine::Start(Machine("[disk]\nimage = " + Image + "\n" + Keys));
  }
  static TempDir *Dir;
};
TempDir *StorageFuzzTest::Dir = nullptr;

// GPT: the entry array and both headers, with their checksums made right
// again after a change, so that only the checked bounds can refuse it.
struct Gpt {
  // A reference, so edits through Gpt change the caller's image in place.
  std::string &B;
  size_t Last() const { return B.size() / 512 - 1; }
  // The primary header is in block 1 and the backup in the very last block of the image.
  size_t Header(bool Backup) const { return (Backup ? Last() : 1) * 512; }
  // The array's place is read from the header on each call, so after a Change that moves it,
  // Reseal sees the new value.
  size_t Entries(bool Backup) const { return Le(B, Header(Backup) + 72, 4) * 512ull; }
  // The order matters: the header holds the checksum of the entry array, so the array is summed
  // first and the header last.
  void Reseal() {
    for (bool Backup : {false, true}) {
      size_t H = Header(Backup);
      UINT32 Count = Le(B, H + 80, 4), Size = Le(B, H + 84, 4);
      size_t E = Entries(Backup);
      // An array that leaves the image or exceeds 1 MiB is not summed and its old checksum stays.
      // The usual 128 entries of 128 bytes make 16384 and pass; a count of 0xFFFFFFFF does not.
      if (E + (size_t)Count * Size <= B.size() && (UINT64)Count * Size <= (1u << 20))
        Put(B, H + 88, Crc(B, E, (size_t)Count * Size), 4);
      // The header checksum is defined over the header with its own field set to zero.
      Put(B, H + 16, 0, 4);
      // A damaged header size above 512 is not used as the length to sum; the standard 92 bytes
      // are taken instead.
      Put(B, H + 16, Crc(B, H, Le(B, H + 12, 4) <= 512 ? Le(B, H + 12, 4) : 92), 4);
    }
  }
  // Applies the same change to both copies, since an untouched backup could otherwise stand in for
  // the primary, and then repairs the checksums. The offsets passed to Change are worked out
  // before it runs.
  void Both(const std::function<void(size_t Header, size_t Entries)> &Change) {
    for (bool Backup : {false, true}) Change(Header(Backup), Entries(Backup));
    Reseal();
  }
};

// What names the row in failure messages, Keys adds disk settings, and Apply edits the complete
// image in memory.
struct Damage {
  const char *What;
  const char *Image;
  const char *Keys;
  std::function<void(std::string &)> Apply;
  int Volumes;  // file systems expected afterwards; -1 when any number will do
};

// Rows are independent, as each starts from a fresh copy of its image. gpt.img holds two volumes,
// so a row that spoils one partition expects 1, and one that spoils both headers expects 0.
const Damage Damages[] = {
    // GPT.
    {"primary header checksum", "gpt.img", "", [](std::string &B) { B[512 + 16] ^= 1; }, 2},
    {"primary entry array", "gpt.img", "", [](std::string &B) { B[1024 + 40] ^= 1; }, 2},
    {"both headers", "gpt.img", "", [](std::string &B) { B[512] = 'X', B[B.size() - 512] = 'X'; }, 0},
    {"entry count past any bound", "gpt.img", "",
     [](std::string &B) { Gpt{B}.Both([&](size_t H, size_t) { Put(B, H + 80, 0xFFFFFFFF, 4); }); }, 0},
    {"entry size too small", "gpt.img", "",
     [](std::string &B) { Gpt{B}.Both([&](size_t H, size_t) { Put(B, H + 84, 8, 4); }); }, 0},
    {"entry size not a power of two", "gpt.img", "",
     [](std::string &B) { Gpt{B}.Both([&](size_t H, size_t) { Put(B, H + 84, 136, 4); }); }, 0},
    {"entry array past the end", "gpt.img", "",
     [](std::string &B) { Gpt{B}.Both([&](size_t H, size_t) { Put(B, H + 72, 0xFFFFFFF0ull, 8); }); }, 0},
    {"header size past its block", "gpt.img", "",
     [](std::string &B) { Gpt{B}.Both([&](size_t H, size_t) { Put(B, H + 12, 0x10000, 4); }); }, 0},
    {"usable area past the end", "gpt.img", "",
     [](std::string &B) { Gpt{B}.Both([&](size_t H, size_t) { Put(B, H + 48, ~0ull, 8); }); }, 0},
    {"a partition past the end", "gpt.img", "",
     [](std::string &B) { Gpt{B}.Both([&](size_t, size_t E) { Put(B, E + 40, ~0ull, 8); }); }, 1},
    {"a partition ending before it starts", "gpt.img", "",
     [](std::string &B) { Gpt{B}.Both([&](size_t, size_t E) { Put(B, E + 40, 10, 8); }); }, 1},
    {"partitions overlapping", "gpt.img", "",
     [](std::string &B) { Gpt{B}.Both([&](size_t, size_t E) { Put(B, E + 128 + 32, 0x900, 8); }); }, 1},
    // MBR and extended boot records.
    {"boot flag of neither kind", "mbr.img", "", [](std::string &B) { B[446] = 0x12; }, 0},
    {"a primary past the end", "mbr.img", "", [](std::string &B) { Put(B, 446 + 8, 0xFFFFFF00, 4); }, 2},
    {"a primary of every block", "mbr.img", "", [](std::string &B) { Put(B, 446 + 12, 0xFFFFFFFF, 4); }, 2},
    {"a record that follows itself", "mbr.img", "",
     [](std::string &B) {
       size_t Second = SecondRecord(B);
       B[Second + 462 + 4] = 0x05;
       // Links count from the start of the extended partition, which is where the first record
       // lies. The second record's distance from there is therefore a link to itself.
       Put(B, Second + 462 + 8, (Second - FirstRecord(B)) / 512, 4);
       // A length of one block keeps the entry from looking empty.
       Put(B, Second + 462 + 12, 1, 4);
     },
     3},
    {"a record pointing backwards", "mbr.img", "",
     [](std::string &B) {
       size_t Second = SecondRecord(B);
       B[Second + 462 + 4] = 0x05;
       // Block 1 of the extended partition lies before the second record, so following this link
       // means going back.
       Put(B, Second + 462 + 8, 1, 4);
       Put(B, Second + 462 + 12, 1, 4);
     },
     3},
    {"a record past its extended partition", "mbr.img", "",
     [](std::string &B) { Put(B, FirstRecord(B) + 462 + 8, 0xFFFFFFFF, 4); }, 2},
    {"an extended partition past the end", "mbr.img", "", [](std::string &B) { Put(B, 446 + 16 + 8, 0x7FFFFFFF, 4); },
     1},
    {"a logical partition outside its extended one", "mbr.img", "",
     [](std::string &B) { Put(B, FirstRecord(B) + 446 + 12, 0x00FFFFFF, 4); }, 2},
    // El Torito.
    {"catalog checksum", "cd.iso", "attach = cdrom", [](std::string &B) { B[19 * 2048 + 28] ^= 1; }, 0},
    {"catalog past the end", "cd.iso", "attach = cdrom", [](std::string &B) { Put(B, 17 * 2048 + 0x47, 0x7FFFFFFF, 4); },
     0},
    {"boot image past the end", "cd.iso", "attach = cdrom", [](std::string &B) { Put(B, 19 * 2048 + 40, 0x7FFFFFFF, 4); },
     1},
    {"boot image larger than the disc", "cd.iso", "attach = cdrom", [](std::string &B) { Put(B, 19 * 2048 + 38, 0xFFFF, 2); },
     2},
    {"section of countless entries", "cd.iso", "attach = cdrom", [](std::string &B) { Put(B, 19 * 2048 + 66, 0xFFFF, 2); },
     2},
    {"volume descriptors without end", "cd.iso", "attach = cdrom",
     [](std::string &B) {
       // Sectors 18 to 47 become descriptors of type 2, none of them the terminator. This also
       // overwrites the start of the boot catalog in sector 19, so no volume count is expected.
       // The literal is split because \x would take the C, D and digits after it as more hex
       // digits.
       for (size_t S = 18; S < 48; ++S) std::memcpy(&B[S * 2048], "\x02" "CD001", 6);
     },
     -1},
    // The boot sector of FAT.
    {"bytes per sector 0", "fat16.img", "", [](std::string &B) { Put(B, 11, 0, 2); }, 0},
    {"bytes per sector 3000", "fat16.img", "", [](std::string &B) { Put(B, 11, 3000, 2); }, 0},
    {"sectors per cluster 3", "fat16.img", "", [](std::string &B) { B[13] = 3; }, 0},
    {"clusters of 128 KiB", "fat16.img", "", [](std::string &B) { Put(B, 11, 4096, 2), B[13] = 32; }, 0},
    {"no reserved sectors", "fat16.img", "", [](std::string &B) { Put(B, 14, 0, 2); }, 0},
    {"no tables", "fat16.img", "", [](std::string &B) { B[16] = 0; }, 0},
    {"tables past the end", "fat16.img", "", [](std::string &B) { B[16] = 8, Put(B, 22, 0xFFFF, 2); }, 0},
    {"more sectors than the disk", "fat16.img", "", [](std::string &B) { Put(B, 19, 0, 2), Put(B, 32, 0xFFFFFFFF, 4); }, 0},
    {"a table too small for the clusters", "fat16.img", "", [](std::string &B) { Put(B, 22, 1, 2); }, 0},
    {"a root of every entry", "fat16.img", "", [](std::string &B) { Put(B, 17, 0xFFFF, 2); }, -1},
    {"FAT32 root past the end", "fat32.img", "", [](std::string &B) { Put(B, 44, 0x0FFFFFF0, 4); }, 0},
    {"FAT32 root at cluster 0", "fat32.img", "", [](std::string &B) { Put(B, 44, 0, 4); }, 0},
    {"FAT32 information sector of nonsense", "fat32.img", "", [](std::string &B) { Put(B, 512 + 488, 0x12345678, 8); }, 1},
    {"FAT32 information sector past the reserved ones", "fat32.img", "", [](std::string &B) { Put(B, 48, 0xFFFF, 2); }, 1},
    // Chains and entries.
    {"a chain in a loop", "fat16.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       UINT32 First = P.FirstCluster(B, P.Entry(B, "BIG     BIN"));
       // The sixth cluster now leads back to the second, so the chain never reaches an end mark.
       P.SetLink(B, First + 5, First + 1);
     },
     1},
    {"a chain into a free cluster", "fat12.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       // A link of 0 marks a free cluster, so the file's chain breaks off after its first cluster.
       P.SetLink(B, P.FirstCluster(B, P.Entry(B, "BIG     BIN")), 0);
     },
     1},
    {"a chain past the table", "fat32.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       // This lies below the bad-cluster mark 0x0FFFFFF7 and the end marks from 0x0FFFFFF8, so it
       // reads as an ordinary cluster number far beyond the table.
       P.SetLink(B, P.FirstCluster(B, P.Entry(B, "BIG     BIN")), 0x0FFFFFF0);
     },
     1},
    {"a file larger than its chain", "fat16.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       // Offset 28 is the file size: the entry now claims nearly 4 GiB while its chain still
       // covers 20000 bytes.
       Put(B, P.Entry(B, "BIG     BIN") + 28, 0xFFFFFFFF, 4);
     },
     1},
    {"a file starting past the table", "fat12.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       // On FAT12 0xFFF is an end mark, not a cluster, so the file has no valid first cluster.
       Put(B, P.Entry(B, "BIG     BIN") + 26, 0xFFF, 2);
     },
     1},
    {"a directory at cluster 0", "fat16.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       // Dot-dot entries use 0 to mean the root. Read that way, DIR would contain itself, and the
       // depth limit of the walk ends it.
       Put(B, P.Entry(B, "DIR        ") + 26, 0, 2);
     },
     1},
    {"a directory in a loop of itself", "fat32.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       UINT32 C = P.FirstCluster(B, P.Entry(B, "DIR        "));
       // The cluster follows itself, and the loop below leaves no zero byte that would end the
       // listing. It starts 64 bytes in to keep the two dot entries.
       P.SetLink(B, C, C);
       // Its entries say nothing ends: every one is a deleted entry.
       for (size_t E = P.ClusterAt(C) + 64; E < P.ClusterAt(C) + P.Cluster; E += 32) B[E] = (char)0xE5;
     },
     1},
    {"the root in a loop", "fat32.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       UINT32 Root = Le(B, 44, 4);
       P.SetLink(B, Root, Root);
     },
     1},
    {"a long name of 63 parts", "fat16.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       size_t Short = P.Entry(B, "ALONGN~1TXT");
       // The entry just before the short one holds the first part of the long name. 0x7F is 0x40,
       // the mark of the last part, plus 63 as the part number.
       B[Short - 32] = 0x7F;
     },
     1},
    {"a long name whose checksum is wrong", "fat12.img", "",
     [](std::string &B) {
       FatPlaces P(B, 0);
       size_t Short = P.Entry(B, "ALONGN~1TXT");
       // Byte 13 of a long-name entry is the checksum of the short name it belongs to; the XOR
       // makes sure that it differs.
       B[Short - 32 + 13] ^= 0x55;
     },
     1},
};

TEST_F(StorageFuzzTest, DamagedImagesAreRefusedOrReadAsFarAsTheyAreSound) {
  for (const Damage &D : Damages) {
    SCOPED_TRACE(D.What);
    std::string Bytes = ReadImage(*Dir / D.Image);
    // A failed read gives an empty string, and the edits below would then index outside it.
    ASSERT_FALSE(Bytes.empty());
    D.Apply(Bytes);
    std::string Image = *Dir / "damaged.img";
    WriteImage(Image, Bytes);
    Boot(Image, std::string(D.Keys) + "\n");
    if (D.Volumes >= 0) EXPECT_EQ(HandlesWith(gEfiSimpleFileSystemProtocolGuid).size(), (size_t)D.Volumes);
    WalkEverything();
    // The machine has to let go of damaged.img before the next row overwrites it.
    TestMachine::Stop();
  }
}

// What damage leaves: a loop reads as far as it goes round, a bad long name
// leaves the short one.
TEST_F(StorageFuzzTest, DamageShowsWhereItIs) {
  std::string Bytes = ReadImage(*Dir / "fat16.img");
  FatPlaces P(Bytes, 0);
  UINT32 First = P.FirstCluster(Bytes, P.Entry(Bytes, "BIG     BIN"));
  P.SetLink(Bytes, First + 5, First + 1);
  Bytes[P.Entry(Bytes, "ALONGN~1TXT") - 32 + 13] ^= 0x55;
  std::string Image = *Dir / "damaged.img";
  WriteImage(Image, Bytes);
  Boot(Image);
  // With no file system mounted, at(0) throws and fails the test instead of reading past an empty
  // vector.
  File Root = OpenRoot(HandlesWith(gEfiSimpleFileSystemProtocolGuid).at(0)), Big, Inner;
  ASSERT_EQ(Open(Root, u"BIG.BIN", EFI_FILE_MODE_READ, Big), EFI_SUCCESS);
  std::vector<char> Buffer(20000);
  UINTN Size = P.Cluster * 6;  // the six clusters before the loop
  ASSERT_EQ(Big->Read(Big.Get(), &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer.data(), Size), std::string(P.Cluster * 6, 'b'));
  // The next byte can only be reached through the link from First + 5 back to First + 1, so this
  // is the read that must report the loop.
  Size = 1;
  EXPECT_EQ(Big->Read(Big.Get(), &Size, Buffer.data()), EFI_VOLUME_CORRUPTED);
  std::vector<std::u16string> Names;
  for (const Listed &L : List(Root)) Names.push_back(L.Name);
  // The names come in directory order. The last one is the short form because the long name's
  // checksum no longer matches.
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"BIG.BIN", u"DIR", u"ALONGN~1.TXT"}));
  // A file whose chain is broken is not written to.
  File Writable;
  ASSERT_EQ(Open(Root, u"BIG.BIN", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, Writable), EFI_SUCCESS);
  Size = 1;
  // This handle is at position 0, where the chain is still good, yet the write is refused.
  EXPECT_EQ(Writable->Write(Writable.Get(), &Size, Buffer.data()), EFI_VOLUME_CORRUPTED);
}

// Random damage to the metadata: the first blocks of a disk, its partition
// and the tables and directories of a volume.
TEST_F(StorageFuzzTest, RandomDamageNeverEscapesTheImage) {
  struct Target {
    const char *Image;
    size_t From, To;  // the bytes that may be hit
  } Targets[] = {{"gpt.img", 0, 34 * 512},    {"gpt.img", 1 << 20, (1 << 20) + 64 * 1024},
                 {"fat12.img", 0, 16 * 1024}, {"fat16.img", 0, 64 * 1024},
                 {"fat32.img", 0, 48 * 1024}, {"mbr.img", 0, 512}};
  // A fixed seed makes every run draw the same numbers. The generator carries on across rounds and
  // targets, so a failing round is repeated only by running the ones before it too.
  std::mt19937 Random(20261220);
  for (const Target &T : Targets) {
    const std::string Base = *Dir / T.Image, Image = *Dir / "random.img";
    const std::string Area = ReadBytes(Base, T.From, T.To - T.From);
    for (int Round = 0; Round < 40; ++Round) {
      SCOPED_TRACE(std::string(T.Image) + " round " + std::to_string(Round));
      // The whole image is copied once per target; later rounds rewrite only the area under test,
      // which saves copying up to 40 MiB each time.
      if (Round == 0) std::filesystem::copy_file(Base, Image, std::filesystem::copy_options::overwrite_existing);
      std::string Bytes = Area;
      // Hits may fall on the same byte or write the value already there, so a round changes at
      // most twelve bytes.
      for (int Hit = 0; Hit < 12; ++Hit) Bytes[Random() % Bytes.size()] = (char)(Random() & 0xFF);
      // The walk may have written elsewhere; only the damaged area counts.
      WriteBytes(Image, T.From, Bytes);
      Boot(Image);
      WalkEverything();
      TestMachine::Stop();
    }
  }
}

}  // namespace
