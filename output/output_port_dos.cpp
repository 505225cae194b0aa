// SPDX-License-Identifier: MIT
// The calls that put the text in place, on DOS (output_port.h). DOS's rename
// cannot replace a file, so a commit takes two steps: the old file is
// deleted, and the temporary file, committed to the disk and named
// QORDEXT.Tnn, renamed to its name. Until the delete the old file is whole;
// between the two steps the new text stands whole under the temporary name.
//
// Every file is named by the true name of its path (int 21h, 60h): the
// target's folder is then spelled short and plain, however the user spelled
// it. The temporary file's name, 11 characters, may still make a path too
// long for DOS where the target's name is shorter: the target is then
// written in place, as where no file can be made beside it.
#include <stdio.h>
#include <unistd.h>

#include "config_image.h"
#include "dos.h"
#include "output_port.h"

// Ctrl+C (int 23h, dos/start.cpp): ends the run at once, or, while
// `qordext_break_held` is not 0, is only noted in `qordext_break_pending`.
extern "C" [[noreturn]] void qordext_interrupted();
extern "C" {
volatile unsigned char qordext_break_held;
volatile unsigned char qordext_break_pending;
}

namespace qordext::port {
namespace {

using dos::Call;
using dos::CallWithPath;
using dos::PathCapacity;
using dos::Registers;

// The longest text: every slot full, with a line feed between each two. The
// room the temporary file needs is found when it is made, before the text.
constexpr unsigned long LongestText = SlotCount * SlotSize + SlotCount - 1;

// A file's attributes, as int 21h, 4300h and find-first give them.
constexpr unsigned short Plain = 0x00;  // none of the others
constexpr unsigned short ReadOnly = 0x01;
constexpr unsigned short Hidden = 0x02;
constexpr unsigned short System = 0x04;
constexpr unsigned short Label = 0x08;  // the disk's volume label
constexpr unsigned short Folder = 0x10;
constexpr unsigned short Archive = 0x20;  // changed since the last backup

// A path in a root folder, "A:\", is this long before its file's name.
constexpr int RootLength = 3;

// QORDEXT.Pnn, the temporary file, which is renamed QORDEXT.Tnn once whole:
// the letter at Kind says which, and the two digits after it its number.
constexpr char TemporaryName[] = "QORDEXT.P00";
constexpr int Kind = 8;

// What the port knows of the run's files, from OpenTarget to CloseAll. In
// .bss, which the start-up clears: a handle of 0 is none (0 is standard
// input, never one of these). The handler of Ctrl+C reads the handles and
// the names: each changes only once the DOS call it records has returned.
struct DosFiles {
  char target[PathCapacity];     // the target's true name
  char temporary[PathCapacity];  // QORDEXT.Pnn, then QORDEXT.Tnn, in its folder
  int drive;                     // the target's, 0 for A:
  unsigned short attributes;     // the old file's
  unsigned short target_handle;  // open only while it is written
  unsigned short temporary_handle;
  unsigned temporary_size;  // the bytes written to the temporary file
  bool created;             // the target is this run's own, empty
  bool deleted;             // the old file is gone: the temporary file holds the one text
  bool left;                // Remove could not delete a file of this run's: the run fails
};

DosFiles Files;

// The configuration's file, by its true name; empty where it has none.
char Input[PathCapacity];

// The first bytes of a longer old text, as Reserve found them: written back
// where the file cannot be cut, so that it never holds a mix of two texts.
char OldStart[LongestText];

// The errors of DOS (AX after a failed call) that the port tells apart.
enum Error : unsigned short {
  FileNotFound = 2,       // DOSBox's answer to a create in a full root, and to a
                          // rename in a folder with no free entry
  PathNotFound = 3,       // in a folder that is there, a path longer than this DOS
                          // takes (DOSBox: 80 characters)
  NoHandleLeft = 4,       // FreeDOS's answer to a create in a full root
  AccessDenied = 5,       // MS-DOS's, or a right DOS withholds
  SharingViolation = 32,  // another program holds the file (SHARE)
  NameTaken = 80
};

// What a DOS error means to the run. Any other is a failure: a
// write-protected, missing or failing disk among them.
Result Meaning(unsigned short error) {
  switch (error) {
    case FileNotFound:
    case PathNotFound:
    case NoHandleLeft:
    case AccessDenied:
    case SharingViolation:
    case NameTaken:
      return Result::Refused;
    default:
      return Result::Failed;
  }
}

// The helpers marked noinline are called from many places: written out at
// each, they would cost QORDEXT.COM more bytes than the calls do.

// int 21h, 4300h: the attributes CX of the file DS:DX.
[[gnu::noinline]] bool GetAttributes(const char* path, unsigned short& attributes) {
  Registers get;
  if (!CallWithPath(0x4300, path, get)) return false;
  attributes = get.cx;
  return true;
}

// Deletes the file `path`, and says whether it is gone. What stands on the
// disk decides, not the delete's answer: FreeDOS makes a call again that a
// Ctrl+C interrupted once the handler returns, as it does while Ctrl+C is
// held here, and the second delete of the file says "file not found".
[[gnu::noinline]] bool Deleted(const char* path, unsigned short& error) {
  unsigned short attributes;
  return dos::Delete(path, error) || !GetAttributes(path, attributes);
}

// Forgets the handle only once DOS has closed it: a Ctrl+C that DOS takes
// inside the close finds it still open, and closes it before it deletes the
// file, and a close that failed (a critical error as DOS wrote the file's
// last buffers) is made again before it. (Deleted while open, a file's
// entry is written back when DOS closes it at the end of the run, over
// clusters that are free again.)
bool Close(unsigned short& handle) {
  if (handle == 0) return true;
  const bool closed = dos::Close(handle);
  if (closed) handle = 0;
  return closed;
}

// Where Seek counts from: AL of int 21h, 42h.
enum From : unsigned char { FromStart = 0, FromHere = 1, FromEnd = 2 };

// int 21h, 42h: moves the handle's position to `offset` from its start,
// from where it stands or from its end, and returns the new position, or
// -1.
[[gnu::noinline]] long Seek(unsigned short handle, unsigned long offset, From from = FromStart) {
  Registers seek;
  seek.ax = static_cast<unsigned short>(0x4200 | from);
  seek.bx = handle;
  seek.cx = static_cast<unsigned short>(offset >> 16);
  seek.dx = static_cast<unsigned short>(offset);
  if (!Call(seek)) return -1;
  return static_cast<long>(static_cast<unsigned long>(seek.dx) << 16 | seek.ax);
}

// Moves the position of the file open as `handle` to `offset` (Seek), and
// ends the file there: int 21h, 40h with no bytes (CX = 0).
[[gnu::noinline]] bool CutAt(unsigned short handle, unsigned long offset, From from) {
  if (Seek(handle, offset, from) < 0) return false;
  Registers cut;
  cut.ax = dos::Writing;
  cut.bx = handle;
  return Call(cut);
}

// The disk transfer area that find-first fills. Static: DOS keeps its
// address after the call, and the one it starts with holds the arguments.
// What is found: its attributes, its size (4 bytes, low first) and its name.
unsigned char Found[43];
constexpr int FoundAttributes = 0x15;
constexpr int FoundSize = 0x1A;
constexpr int FoundName = 0x1E;

// int 21h, 4Eh: finds the first file DS:DX with attributes CX.
[[gnu::noinline]] bool FindFirst(const char* pattern, unsigned short attributes) {
  Registers area;  // int 21h, 1Ah: the disk transfer area is DS:DX
  area.ax = 0x1A00;
  area.dx = dos::Offset(Found);
  Call(area);
  Registers find;
  find.cx = attributes;
  return CallWithPath(0x4E00, pattern, find);
}

// The size of the file `path` as its directory entry has it, hidden and
// system too, or -1 where no such file is found.
[[gnu::noinline]] long DirectorySize(const char* path) {
  if (!FindFirst(path, Hidden | System)) return -1;
  const unsigned char* size = Found + FoundSize;
  return static_cast<long>(size[0] | size[1] << 8 | static_cast<unsigned long>(size[2]) << 16 |
                           static_cast<unsigned long>(size[3]) << 24);
}

// Where the name in `path` begins: after its last "\", "/" or ":".
int NameStart(const char* path) {
  int start = 0;
  for (int i = 0; path[i] != '\0'; ++i)
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') start = i + 1;
  return start;
}

// Whether two names are one: DOS spells each true name, and a label, in
// capitals.
bool SameName(const char* one, const char* other) {
  while (*one == *other && *one != '\0') ++one, ++other;
  return *one == *other;
}

// Whether the target, in the root, is named like the disk's volume label.
// FreeDOS's 4300h does not report a label, and its create makes a file
// beside it. Find-first asked for labels alone (attributes 08h) finds it;
// DOSBox finds a folder's label on its drives of the host's folders for
// any name, so the names are compared here.
bool IsLabel() {
  if (!FindFirst(Files.target, Label) || (Found[FoundAttributes] & Label) == 0) return false;
  return SameName(reinterpret_cast<const char*>(Found + FoundName),
                  Files.target + NameStart(Files.target));
}

// Spells `path` by its true name into Files.target, and checks that the
// folder it names a file in is there and is a folder. A real DOS says a path
// through a missing folder, or through a file, is not found; DOSBox reads
// A:\DATA.DB\OUT.TXT as A:\DATA.DB, and would write over that file. A root
// is there where its drive is: DOSBox's 4300h refuses it, however spelled
// (.\, A:.\, A:\SUB\..\). A root itself is no file: DOSBox's create
// would add an entry of no name to it.
bool SpellTarget(const char* path) {
  if (!dos::TrueName(path, Files.target)) return false;
  // To DOS "?" and "*" make a pattern, never a name. Some DOS versions would
  // create a file with them in its name all the same.
  for (const char* c = Files.target; *c != '\0'; ++c)
    if (*c == '?' || *c == '*') return false;
  int length = NameStart(Files.target);
  if (Files.target[length] == '\0') return false;  // "A:\": a root
  if (length <= RootLength) return true;           // a file in the root
  char folder[PathCapacity];
  for (int i = 0; i < length - 1; ++i) folder[i] = Files.target[i];
  folder[length - 1] = '\0';
  unsigned short attributes;
  return GetAttributes(folder, attributes) && (attributes & Folder) != 0;
}

// The drive of `path`, 0 for A:.
int DriveOf(const char* path) {
  constexpr char Small = 0x20;  // in ASCII, the bit that makes a capital small
  if (path[0] != '\0' && path[1] == ':') return (path[0] | Small) - 'a';
  Registers current;  // int 21h, 19h: the current drive in AL, 0 for A:
  current.ax = 0x1900;
  Call(current);
  return current.ax & 0xFF;
}

// Whether the target's drive has the free clusters that `bytes` of a file
// take beyond the `kept` it has. A drive whose room cannot be known (no FAT)
// has it: the writes say what they meet. FreeDOS reports a FAT32 drive
// through 36h in clusters it makes up, larger than its own: 7303h gives
// the true ones, where DOS has it (a DOS without it leaves the buffer as it
// was, and may not say it failed).
bool HasRoom(unsigned long bytes, unsigned long kept) {
  unsigned long free = 0, cluster = 0;
  struct {  // int 21h, 7303h: the extended free space
    unsigned short size, version;
    unsigned long sectors_a_cluster, bytes_a_sector, free_clusters, rest[7];
  } space = {};
  char root[] = "?:\\";
  root[0] = static_cast<char>('A' + Files.drive);
  Registers extended;
  extended.ax = 0x7303;
  extended.cx = sizeof space;
  extended.dx = dos::Offset(root);
  extended.di = dos::Offset(&space);
  if (Call(extended) && space.sectors_a_cluster != 0) {
    cluster = space.sectors_a_cluster * space.bytes_a_sector;
    free = space.free_clusters;
  } else {
    Registers fat;  // int 21h, 36h: AX sectors a cluster, BX free clusters, CX bytes a sector
    fat.ax = 0x3600;
    fat.dx = static_cast<unsigned short>(Files.drive + 1);  // 1 for A:
    Call(fat);
    constexpr unsigned short NoSuchDrive = 0xFFFF;
    if (fat.ax == NoSuchDrive) return true;  // the open says so
    cluster = static_cast<unsigned long>(fat.ax) * fat.cx;
    free = fat.bx;
  }
  // A cluster smaller than a directory entry is no FAT's.
  constexpr unsigned long DirectoryEntry = 32;
  if (cluster < DirectoryEntry) return true;
  const unsigned long have = (kept + cluster - 1) / cluster;
  const unsigned long needed = (bytes + cluster - 1) / cluster;
  return needed <= have || needed - have <= free;
}

// Whether the drive has the room the longest text takes. Asked before the
// temporary file is made, and again once it stands: making it may have
// grown its folder by a cluster, which only the free clusters show, since
// find-first finds neither long-name entries nor deleted ones, and a FAT32
// root grows as any folder does. DOSBox writes a file for which no cluster
// is free over the root directory, and says it succeeded; while one
// cluster is free, a folder that grows for two new entries grows into it.
bool HasRoomForText() { return HasRoom(LongestText, 0); }

// Whether standard output is the target itself, as after
// "QORDEXT IN.BIN OUT.TXT > OUT.TXT": Done where it is, Refused where it is
// not, Failed where a step of the look failed, since the target cannot then
// be told from the console's file (deleted while COMMAND holds it open, it
// would come back over free clusters). DOS has no call that tells whether
// two handles name one file, so the console is made to show it: a line
// break written to it and committed grows the target's directory entry by
// those two bytes only if it is the console's file. The console is then cut
// back to where it stood, and shows only what the run prints.
Result ConsoleIsTarget() {
  const long console = dos::DeviceInformation(dos::StandardOutput);
  if (console < 0 || (console & dos::IsDevice) != 0) return Result::Refused;
  if ((console & dos::FileDrive) != Files.drive) return Result::Refused;
  const long before = fsync(dos::StandardOutput) == 0 ? DirectorySize(Files.target) : -1;
  if (before < 0 || fputs("\n", stdout) == EOF) return Result::Failed;
  constexpr long LineBreak = 2;  // CR LF, the console's "\n"
  const long after = fsync(dos::StandardOutput) == 0 ? DirectorySize(Files.target) : -1;
  CutAt(dos::StandardOutput, static_cast<unsigned long>(-LineBreak), FromHere);
  if (after < 0) return Result::Failed;
  return after == before + LineBreak ? Result::Done : Result::Refused;
}

// int 21h, 5Bh: creates the new file `path` with `attributes`; false with
// the error in `error`.
bool CreateNew(const char* path, unsigned short attributes, unsigned short& handle,
               unsigned short& error) {
  Registers create;
  create.cx = attributes;
  const bool made = CallWithPath(0x5B00, path, create);
  if (made) handle = create.ax;
  error = create.ax;
  return made;
}

// The procedure's clean-up, which the handler of Ctrl+C calls.
void (*TakeBack)();

}  // namespace

// DOS asks the handler of int 23h at every Ctrl+C: the start-up set it, and
// the one for critical errors, before the input was read.
void CatchInterruptions(void (*take_back)()) { TakeBack = take_back; }

// `qordext_break_held` counts the steps that hold Ctrl+C off, one within
// another: only the outermost lets it in.
void HoldInterruptions() { qordext_break_held = qordext_break_held + 1; }

void ReleaseInterruptions() {
  qordext_break_held = qordext_break_held - 1;
  if (qordext_break_held == 0 && qordext_break_pending) qordext_interrupted();
}

std::FILE* OpenMemoryStream(char* buffer, std::size_t capacity) {
  return fmemopen(buffer, capacity, "wb");
}

bool CloseMemoryStream(std::FILE* stream) {
  const bool written = ferror(stream) == 0;
  fclose(stream);
  return written;
}

// One that CreateTarget made is opened as it is: made, empty and closed.
Result OpenTarget(const PathChar* path, Target& target) {
  if (!Files.created) {
    // What DOS refuses to open or create over, DOSBox and FreeDOS do not
    // always: a path through a missing folder or a file, a directory or a
    // volume label (whose name a create would add a file entry beside) and
    // a read-only file are refused before anything is created, and before
    // the room is looked for.
    if (!SpellTarget(path)) return Result::Refused;
    target.input = SameName(Input, Files.target);
    Files.drive = DriveOf(path);
    const bool exists = GetAttributes(Files.target, Files.attributes);
    if (exists && (Files.attributes & (ReadOnly | Label | Folder)) != 0) return Result::Refused;
    if (NameStart(Files.target) <= RootLength && IsLabel()) return Result::Refused;
    // An existing file or a device, opened without truncating it: it can be
    // written, and an existing file keeps its bytes until the end.
    if (dos::Open(Files.target, dos::ToReadAndWrite, Files.target_handle)) {
      if (isatty(Files.target_handle)) return Result::Done;  // NUL, CON, PRN: not regular
      Close(Files.target_handle);                            // opened for writing, never written
    } else if (exists) {
      return Result::Refused;
    }
    // The console's own file: deleting or writing it through a second handle
    // would leave the handle COMMAND holds pointing at clusters that are no
    // longer the file's. The console is all it gets, as when a text and the
    // console share a file on other systems; the text goes to NUL.
    const Result console = exists ? ConsoleIsTarget() : Result::Refused;
    if (console == Result::Failed) return Result::Failed;
    if (console == Result::Done)
      return dos::Open("NUL", dos::ToWrite, Files.target_handle) ? Result::Done : Result::Refused;
    if (!HasRoomForText()) return Result::Failed;
    // A new target is made by CreateTarget: a name that cannot be created
    // is said before anything is echoed.
    target.absent = !exists;
  }
  target.created = Files.created;
  target.regular = target.folder_takes_files = true;
  return Result::Done;
}

// It stays closed until it is written.
Result CreateTarget() {
  unsigned short error;
  if (!CreateNew(Files.target, Plain, Files.target_handle, error)) return Result::Failed;
  Close(Files.target_handle);
  Files.created = true;
  return Result::Done;
}

// QORDEXT.P00 to QORDEXT.P99, in the target's folder: 8.3 names that say
// whose they are, and that the file is not yet whole. A number is taken
// only where neither its P nor its T name exists: a QORDEXT.Tnn left by a
// power cut may hold the only copy of a text, a QORDEXT.Pnn is what such
// a cut left unfinished, and a folder of either name is no temporary file
// (and DOSBox's create-new makes a file beside a folder of the same name).
// The file is made with the old file's hidden and system attributes, which
// the renames keep, and marked for backup, as DOS marks every file it
// writes.
Result CreateTemporary() {
  if (!HasRoomForText()) return Result::Failed;
  const int folder = NameStart(Files.target);
  if (folder + static_cast<int>(sizeof TemporaryName) > PathCapacity) return Result::Refused;
  char* const name = Files.temporary + folder;
  for (int i = 0; i < folder; ++i) Files.temporary[i] = Files.target[i];
  for (int i = 0; i < static_cast<int>(sizeof TemporaryName); ++i) name[i] = TemporaryName[i];
  const auto attributes =
      static_cast<unsigned short>((Files.attributes & (Hidden | System)) | Archive);
  unsigned short error = NameTaken;
  for (int number = 0; number < 100 && error == NameTaken; ++number) {
    name[Kind + 1] = static_cast<char>('0' + number / 10);
    name[Kind + 2] = static_cast<char>('0' + number % 10);
    unsigned short existing;
    name[Kind] = 'T';
    if (GetAttributes(Files.temporary, existing)) continue;
    name[Kind] = 'P';
    if (GetAttributes(Files.temporary, existing)) continue;
    if (CreateNew(Files.temporary, attributes, Files.temporary_handle, error)) {
      if (HasRoomForText()) return Result::Done;
      Remove(File::Temporary);  // made, and no room left for its text: it goes again
      return Result::Failed;
    }
    // A name taken since it was looked up is the one reason to try the
    // next: a folder that takes no new file takes none of them.
  }
  Files.temporary[0] = '\0';  // no file of this run's
  return error == NameTaken ? Result::Refused : Meaning(error);
}

void IdentifyInput(std::FILE*, const PathChar* path) {
  if (!dos::TrueName(path, Input)) Input[0] = '\0';
}

// Read as the input is, through the C library's one kind of file.
Result ReadStart(char* bytes, std::size_t capacity, std::size_t& size) {
  std::FILE* file = fopen(Files.target, "rb");
  if (file == nullptr) return Result::Refused;
  size = fread(bytes, 1, capacity, file);
  fclose(file);
  return Result::Done;
}

// The temporary file was made with the old one's attributes.
Result GiveIdentity() { return Result::Done; }

// Writing clears nothing on DOS.
Result GiveBack(File) { return Result::Done; }

// From where the file stands: its start, as it was made or opened.
std::size_t Write(File file, const char* bytes, std::size_t size) {
  const bool temporary = file == File::Temporary;
  const unsigned written = dos::Transfer(
      dos::Writing, temporary ? Files.temporary_handle : Files.target_handle, bytes, size);
  if (temporary) Files.temporary_size = written;
  return written;
}

// A folder's new and changed names reach the disk with the files' own
// commits, and with the disk reset (int 21h, 0Dh), which writes every
// buffer DOS holds.
bool Flush(File file) {
  if (file == File::Folder) {
    dos::WriteBuffers();
    return true;
  }
  return fsync(file == File::Temporary ? Files.temporary_handle : Files.target_handle) == 0;
}

// Closed first: DOSBox writes an open file's directory entry back as it
// read it, name and all, when it closes it. The rename is trusted only once
// the whole text is found under the new name: DOSBox-X's rename in a full
// folder says it succeeded and drops the file. DOSBox 0.74 adds the new
// entry before it removes the old one, and so refuses a rename in a folder
// with no free entry: Refused, and the target is written in place.
Result NameWhole() {
  if (!Close(Files.temporary_handle)) return Result::Failed;
  char whole[PathCapacity];
  const int kind = NameStart(Files.temporary) + Kind;
  for (int i = 0; i < PathCapacity; ++i) whole[i] = Files.temporary[i];
  whole[kind] = 'T';
  // The record follows the name the file has on the disk, in one step: the
  // new name where it is found, or where the old one is gone (a find-first
  // that met a critical error finds nothing).
  HoldInterruptions();
  unsigned short error;
  const bool renamed = dos::Rename(Files.temporary, whole, error);
  const long size = DirectorySize(whole);
  unsigned short attributes;
  if (size >= 0 || !GetAttributes(Files.temporary, attributes)) Files.temporary[kind] = 'T';
  ReleaseInterruptions();
  // What stands on the disk decides, not the call's answer: made again
  // (Commit), a rename that was done says "file not found".
  if (size == static_cast<long>(Files.temporary_size)) return Result::Done;
  return renamed || size >= 0 ? Result::Failed : Meaning(error);
}

// Two steps: the old file is deleted, then the temporary file takes its
// name. From the delete on, the temporary file holds the one whole text,
// and Remove keeps it: a failed rename leaves it as QORDEXT.Tnn. (A rename
// made again, as FreeDOS makes a delete again, fails the run with the new
// text in the target's place, as a failed run may leave it.)
Result Commit() {
  unsigned short error;
  if (!Deleted(Files.target, error)) return Meaning(error);
  Files.deleted = true;
  return dos::Rename(Files.temporary, Files.target, error) ? Result::Done : Result::Failed;
}

// No lock: DOS runs one program at a time, so no other run can write the
// file, and locks a region only where SHARE is loaded.
Result Lock() { return Result::Refused; }

// The room that the text takes beyond the old file's clusters is counted
// exactly, since DOSBox writes a cluster it does not have over the root
// directory. Where the old text is longer, its first bytes are kept, for
// PutBack, read as ReadStart reads them. The target, closed since
// OpenTarget, is then opened, at its start.
Result Reserve(std::size_t size, bool& longer) {
  const long old_size = DirectorySize(Files.target);
  if (old_size < 0 || !HasRoom(size, static_cast<unsigned long>(old_size))) return Result::Failed;
  longer = static_cast<unsigned long>(old_size) > size;
  std::size_t kept = size;
  if (longer && (size > sizeof OldStart || ReadStart(OldStart, size, kept) != Result::Done))
    return Result::Failed;
  return kept == size && dos::Open(Files.target, dos::ToReadAndWrite, Files.target_handle)
             ? Result::Done
             : Result::Failed;
}

// With a write of no bytes (int 21h, 40h, CX = 0) at the text's end, and
// checked in the directory: DOSBox cuts no file on a disk image.
bool Cut(std::size_t size) {
  const unsigned short handle = Files.target_handle;
  return CutAt(handle, size, FromStart) && fsync(handle) == 0 &&
         DirectorySize(Files.target) == static_cast<long>(size);
}

// The old text's first bytes, which Reserve kept, go back where the new
// text stands, and the file holds its old text whole again.
void PutBack(std::size_t size) {
  const unsigned short handle = Files.target_handle;
  // Only where the file is still longer, as DOS has it open: a cut that
  // was made, and then could not be committed or checked, left the new
  // text whole, which the old bytes would cut short.
  if (Seek(handle, 0, FromEnd) > static_cast<long>(size) && Seek(handle, 0) == 0)
    dos::Transfer(dos::Writing, handle, OldStart, size);
  fsync(handle);
}

// A file that stays is noted, for CloseAll to fail the run. DOS removes no
// open file cleanly: one that cannot be closed stays.
void Remove(File file) {
  unsigned short error;
  if (file == File::Target) {
    if (!Close(Files.target_handle) || !Deleted(Files.target, error)) Files.left = true;
    return;
  }
  const bool closed = Close(Files.temporary_handle);
  if (Files.temporary[0] == '\0' || (Files.deleted && !Files.created)) return;
  if (!closed || !Deleted(Files.temporary, error)) Files.left = true;
  Files.temporary[0] = '\0';
}

bool CloseAll() {
  const bool target = Close(Files.target_handle);
  return Close(Files.temporary_handle) && target && !Files.left;
}

}  // namespace qordext::port

// Ctrl+C: what the record holds goes, the folder's names are put on the
// disk, and the run ends with status 1. A target written in place keeps
// what was written, as after any failure there; one whose new text took its
// place while Ctrl+C was held holds that text.
extern "C" [[noreturn]] void qordext_interrupted() {
  qordext::port::HoldInterruptions();  // a second Ctrl+C waits for this one
  if (qordext::port::TakeBack != nullptr) qordext::port::TakeBack();
  qordext::dos::WriteBuffers();
  qordext::dos::Exit(1);
}
